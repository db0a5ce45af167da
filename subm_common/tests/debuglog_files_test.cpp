// Files of the debug log: the settings file, the log folder, the opening and closing blocks,
// rotation and the clean-up pass.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "debuglog/DebugLog.h"
#include "debuglog_fixture.h"
#include "text/text_conv.h"

namespace debuglog_files_test {

using namespace dbglog_test;

namespace {

class DebugLogFiles : public DebugLogFixture {};

// A name-form log in the folder with a settings file of the given JSON text.
std::shared_ptr<CDebugLog> MakeNamedLog(const TempDir& app, const std::string& settings) {
    // The file has to be there before the constructor runs, which finds it by the log name: "t"
    // leads to t.log_settings.json in the given folder.
    WriteFile(app / "t.log_settings.json", settings);
    return std::make_shared<CDebugLog>(L"t", app.WPath().c_str());
}

std::string FolderOf(const std::wstring& path) {
    return std::filesystem::path(text::UTF16_UTF8(path)).parent_path().string();
}

// "t-YYYY-MM-DD 12_00_00.000.log" for the local day that lies `daysAgo` days before today.
std::string DatedName(const std::string& logName, int daysAgo) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // mktime normalises days out of range: on the 3rd, 20 days back gives day -17, which becomes a
    // date in the month before. Noon and tm_isdst = -1 keep a change of daylight saving time from
    // shifting the result to a neighbouring day.
    tm.tm_mday -= daysAgo;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char name[64];
    // With the year first and zero-padded fields, the order of the names is the order of the
    // dates; the clean-up tests depend on that.
    std::snprintf(name, sizeof(name), "-%04d-%02d-%02d 12_00_00.000.log", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return logName + name;
}

// A failed assertion ends only this helper, and the calling test goes on. ASSERT macros also
// require the void return type.
void MakeSizedFile(const std::string& path, off_t size) {
    WriteFile(path, "x");
    ASSERT_EQ(::truncate(path.c_str(), size), 0);  // sparse: no disk space used
}

std::vector<std::string> Names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& p : paths)
        out.push_back(std::filesystem::path(p).filename().string());
    return out;
}

// ---- settings -------------------------------------------------------------------------------

TEST_F(DebugLogFiles, DefaultSettingsFileHasExactlyTheDefaults) {
    const std::string path = dir / "x.log_settings.json";
    ASSERT_TRUE(CDebugLog::_CreateDefaultSettingsFile(text::UTF8_UTF16(path)).IsOk());
    // The whole text is compared, so the key order, the escaped slashes and the missing blanks are
    // part of the expectation. The sizes are 1 MiB per file (1024 * 1024) and 30 MiB in total.
    EXPECT_EQ(
        ReadFile(path),
        "{\"EntriesPerMinute\":10000,\"LogFolderPath\":\"\\/var\\/log\\/\",\"LogSegmentSize\":1048576,"
        "\"LogStates\":[{\"TestLogStreamId\":false}],\"LoggingLevel\":2,\"MaxDaysKeepAlive\":30,"
        "\"ThreadIdLogging\":true,\"TimeLogging\":true,\"TotalBytesLimit\":31457280,\"UseFilesFilter\":true,"
        "\"WriteToDisk\":true}");
}

TEST_F(DebugLogFiles, NamedLogFolderIsSettingsFolderPlusNameDotLogs) {
    struct Case {
        std::string folderValue;  // "LogFolderPath" ("@" stands for the temporary folder)
        std::string expected;     // relative to the application folder, or absolute
    };
    TempDir other;
    // A trailing slash must make no difference: "@" and "@/" lead to the same t.logs folder.
    // "logs" has no leading slash and is taken from the application folder.
    const Case cases[] = {
        {"@", other / "t.logs"},
        {"@/", other / "t.logs"},
        {"logs", dir / "logs/t.logs"},
    };
    std::filesystem::create_directory(dir / "logs");
    for (const Case& c : cases) {
        std::string value = c.folderValue;
        if (value[0] == '@')
            value = other.Path() + value.substr(1);
        auto log = MakeNamedLog(dir, "{\"LogFolderPath\":\"" + value + "\"}");
        ASSERT_TRUE(WaitForOpenFile(*log)) << value;
        EXPECT_EQ(FolderOf(log->GetCurrentLogFilePath()), c.expected) << value;
        EXPECT_EQ(log->GetLogSettingsPath(), dir.WPath() + L"/t.log_settings.json");
        // The rest of the settings file is missing: the defaults apply.
        log.reset();
        // The log has been destroyed by now, so the file is closed when it is read. at(0) throws
        // on an empty folder, which gtest reports as a failure.
        const std::string text = ReadFile(ListFiles(c.expected).at(0));
        EXPECT_NE(text.find("Max bytes per log file     : 1048576\r\n"), std::string::npos);
        EXPECT_NE(text.find("Max log records per minute : 10000\r\n"), std::string::npos);
    }
}

// Unlike the settings-file form, the parameter form puts the files straight into the folder, with
// no "t.logs" level. An empty value and "." both mean the application folder, which MakeLog passes
// as the second constructor argument.
TEST_F(DebugLogFiles, ParameterLogFolderIsAppFolderRelativeOrAbsolute) {
    TempDir other;
    std::filesystem::create_directory(dir / "sub");
    struct Case {
        std::wstring folder;
        std::string expected;
    };
    const Case cases[] = {
        {L"", dir.Path()},
        {L".", dir.Path()},
        {L"sub", dir / "sub"},
        {L"sub/", dir / "sub"},
        {other.WPath(), other.Path()},
    };
    // Several cases share a folder. The log is destroyed at the end of each pass, so the next one
    // never opens beside a live one.
    for (const Case& c : cases) {
        params.LogFolderPath = c.folder;
        auto log = MakeLog();
        ASSERT_TRUE(WaitForOpenFile(*log));
        EXPECT_EQ(FolderOf(log->GetCurrentLogFilePath()), c.expected);
    }
}

TEST_F(DebugLogFiles, SettingsValuesAndStreamSwitchesAreApplied) {
    auto log = MakeNamedLog(
        dir,
        "{\"LogFolderPath\":\"" + dir.Path() +
            "\",\"LoggingLevel\":5,\"EntriesPerMinute\":7,\"MaxDaysKeepAlive\":3,"
            "\"StackDumpInDebug\":1,\"WriteToDisk\":false,"
            "\"LogStates\":[{\"A\":true},{\"B\":0},{\"C\":\"x\"},5,{\"\":true},{\"D\":true},{\"D\":0}]}");
    EXPECT_EQ(log->GetLogLevel(), 5);
    EXPECT_EQ(log->GetEntriesPerMinLimit(), 7u);
    EXPECT_EQ(log->GetMaxDaysAlive(), 3u);
    // The setting is the number 1 and not a JSON true, and still counts as on.
    EXPECT_TRUE(log->StackDumpInDebugEnabled());
    // State 2 is on and 1 is off: true gives 2, while the number 0 and the string "x" both give 1.
    EXPECT_EQ(log->GetLogStreamState(L"A"), 2);
    EXPECT_EQ(log->GetLogStreamState(L"B"), 1);
    EXPECT_EQ(log->GetLogStreamState(L"C"), 1);
    EXPECT_EQ(log->GetLogStreamState(L"D"), 1);  // a later entry wins
    // This stream is not listed in the settings above and reads as off.
    EXPECT_EQ(log->GetLogStreamState(L"TestLogStreamId"), 1);
    // The entry with the empty name is not taken up: the answer is 0, although its value was true.
    EXPECT_EQ(log->GetLogStreamState(L""), 0);
    log.reset();
    // Without disk writing no file is opened; the folder itself is still made.
    EXPECT_TRUE(ListFiles(dir / "t.logs").empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "t.logs"));
}

TEST_F(DebugLogFiles, SettingValuesOfTheWrongKindTakeTheirDefaults) {
    // Numbers out of range are treated like text: 5000000000 exceeds 32 bits (at most 4294967295)
    // and -1 is below zero. The valid MaxDaysKeepAlive at the end still takes effect, so one bad
    // value does not discard the others.
    auto log =
        MakeNamedLog(dir, "{\"LogFolderPath\":\"" + dir.Path() +
                              "\",\"LogSegmentSize\":\"big\",\"LoggingLevel\":5000000000,"
                              "\"EntriesPerMinute\":-1,\"TimeLogging\":\"no\",\"MaxDaysKeepAlive\":2}");
    EXPECT_EQ(log->GetLogLevel(), 2);
    EXPECT_EQ(log->GetEntriesPerMinLimit(), 10000u);
    EXPECT_EQ(log->GetMaxDaysAlive(), 2u);
    log.reset();
    const std::string text = ReadFile(ListFiles(dir / "t.logs").at(0));
    EXPECT_NE(text.find("Max bytes per log file     : 1048576\r\n"), std::string::npos) << text;
}

// A settings file that is not JSON leaves the defaults in force, and the log says so. The
// defaults put the files under /var/log: the log gets a name of its own there, removed after.
TEST_F(DebugLogFiles, UnparsableSettingsFileFallsBackToDefaultsWithARecord) {
    // The process id keeps test runs that overlap out of each other's folder.
    const std::string name = "karbis-settings-test-" + std::to_string(::getpid());
    const std::string folder = "/var/log/" + name + ".logs";
    // The text breaks off after the comma, but its LoggingLevel of 5 is complete. The level 2
    // below shows that nothing is kept from a file that fails to parse.
    WriteFile(dir / (name + ".log_settings.json"), "{\"LoggingLevel\":5,");
    auto log = std::make_shared<CDebugLog>(text::UTF8_UTF16(name).c_str(), dir.WPath().c_str());
    EXPECT_EQ(log->GetLogLevel(), 2);
    const bool opened = WaitForOpenFile(*log);
    // Taken while the log is alive, since the file is read after the log has been destroyed.
    const std::wstring path = log->GetCurrentLogFilePath();
    log.reset();
    std::string content = opened ? ReadFile(text::UTF16_UTF8(path)) : std::string();
    std::error_code ec;
    // Removal comes before the skip and the final check, so the folder goes in either outcome. The
    // overload with an error code does not throw when the folder was never made or cannot be
    // removed.
    std::filesystem::remove_all(folder, ec);
    if (!opened)
        GTEST_SKIP() << folder << " cannot be written here";
    EXPECT_NE(content.find("Log settings file \"" + (dir / (name + ".log_settings.json")) +
                           "\" could not be read as a JSON object; the default settings are used"),
              std::string::npos)
        << content;
}

// ---- blocks ---------------------------------------------------------------------------------

TEST_F(DebugLogFiles, OpeningAndClosingBlocks) {
    // The parameters block prints the level as an unsigned 32-bit number, so -1 appears there as
    // 4294967295.
    params.LoggingLevel = -1;
    params.HeaderTextProvider = [] { return std::wstring(L"header text"); };
    params.FooterTextProvider = [] { return std::wstring(L"footer text"); };
    std::vector<std::string> opened;
    params.OnLogOpen = [&opened] { opened.push_back("param"); };
    auto log = MakeLog();
    // The wait fixes the order: the second callback is added after the file was opened and must
    // not be called. Without it the open could come later and run both.
    ASSERT_TRUE(WaitForOpenFile(*log));
    log->AddLogOpenCallback([&opened] { opened.push_back("added"); });
    log->LogRecord(L"record", -1);
    log.reset();
    EXPECT_EQ(opened, std::vector<std::string>{"param"});  // the added one came after the open

    const std::vector<std::string> lines = Lines(ReadFile(OnlyFile()));
    std::vector<std::string> bodies;
    for (const std::string& line : lines) {
        // The first 37 characters of a line are its prefix. The logged record has one prefix
        // shape; the lines the log writes itself, header and footer text among them, have the
        // other.
        EXPECT_TRUE(HasShape<char>(
            std::string_view(line).substr(0, 37),
            line.find(" @ record") != std::string::npos ? kLowerPrefixShape : kUpperPrefixShape))
            << line;
        bodies.push_back(Body(line));
    }
    // Two lines of the build block, whose text varies and is checked by its start, plus the 14
    // listed below. The assertion also guards the indexing and the begin() + 2 that follow.
    ASSERT_EQ(bodies.size(), 16u);
    EXPECT_EQ(bodies[0], "------------------------<<< BUILD VER >>>------------------------");
    EXPECT_EQ(bodies[1].rfind("karbis_processor ", 0), 0u) << bodies[1];
    const std::vector<std::string> expected = {
        "----------------------<<< LOG PARAMETERS >>>---------------------",
        "App Folder Path : " + dir.Path(),
        "Log Folder Path : " + dir.Path(),
        "Debug Log Name  : t",
        "Logger severity level      : 4294967295",
        "Max days to keep files     : 30",
        "Max total bytes in files   : 31457280",
        "Max bytes per log file     : 1048576",
        "Max log records per minute : 10000",
        "------------------------<<< BEGIN LOG >>>------------------------",
        "header text",
        "record",
        "footer text",
        "-------------------------<<< END LOG >>>-------------------------",
    };
    EXPECT_EQ(std::vector<std::string>(bodies.begin() + 2, bodies.end()), expected);
}

TEST_F(DebugLogFiles, UnsegmentedLogIsOneFileAppendedAcrossRestarts) {
    // Size 0 turns rotation off and also takes the date out of the name, so the file is plain
    // t.log.
    params.LogSegmentSize = 0;
    // Each pass destroys its log before the next begins, so the second one opens a file that
    // already has content and must append to it.
    for (const wchar_t* text : {L"first run", L"second run"}) {
        auto log = MakeLog();
        log->LogRecord(text);
    }
    EXPECT_EQ(Names(ListFiles(dir.Path())), std::vector<std::string>{"t.log"});
    const std::string text = ReadFile(dir / "t.log");
    const size_t first = text.find("first run");
    const size_t second = text.find("second run");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    size_t blocks = 0;
    // Every start writes its own opening block, even into a file with content, hence two. The
    // search goes on at at + 1 so that no match is counted twice.
    for (size_t at = text.find("<<< BUILD VER >>>"); at != std::string::npos;
         at = text.find("<<< BUILD VER >>>", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, 2u);
}

// ---- rotation -------------------------------------------------------------------------------

TEST_F(DebugLogFiles, SegmentEndsWithTheRecordThatPassesItsSize) {
    params.LogSegmentSize = 3000;
    // Zero sets no limit per minute: all 40 records have to arrive.
    params.EntriesPerMinute = 0;
    auto log = MakeLog();
    for (int i = 0; i < 40; ++i)
        log->LogRecord(std::string_view("record " + std::to_string(i) + " " + std::string(200, 'p')));
    log.reset();

    const std::vector<std::string> files = ListFiles(dir.Path());
    // The padding alone is 40 * 200 = 8000 bytes, more than two files that close just past 3000
    // can hold.
    ASSERT_GE(files.size(), 3u);
    // Runs on across the files, so a record lost, repeated or swapped at a rotation breaks the
    // sequence.
    int next = 0;
    for (size_t f = 0; f < files.size(); ++f) {
        EXPECT_EQ(Names({files[f]})[0].rfind("t-", 0), 0u);
        const std::string text = ReadFile(files[f]);
        // No footer is set, so the last line break before the closing block ends the last record.
        // end + 2 is then the file size just after that record and lastRecordStart the size just
        // before it: the first must exceed 3000, the second must not.
        const size_t end = text.rfind("\r\n", text.find("<<< END LOG >>>"));
        ASSERT_NE(end, std::string::npos);
        const size_t lastRecordStart = text.rfind("\r\n", end - 1) + 2;
        // The last file is left out: it is closed with the log, whatever its size.
        if (f + 1 < files.size()) {
            // The size was reached by the last record, not before it.
            EXPECT_GT(end + 2, 3000u) << files[f];
            EXPECT_LE(lastRecordStart, 3000u) << files[f];
        }
        for (const std::string& line : Lines(text)) {
            if (Body(line).rfind("record ", 0) != 0)
                continue;
            // Index 7 is just past "record ", so find stops at the blank after the number: in
            // "record 12 ppp" that is index 9, and substr yields "record 12".
            EXPECT_EQ(Body(line).substr(0, Body(line).find(' ', 7)), "record " + std::to_string(next));
            ++next;
        }
    }
    EXPECT_EQ(next, 40);
}

TEST_F(DebugLogFiles, RotationsWithinOneMillisecondLoseNoFile) {
    params.LogSegmentSize = 1;  // every record closes its file
    params.EntriesPerMinute = 0;
    // Both clean-up limits are off, since deleted files would spoil the counts.
    params.TotalBytesLimit = 0;
    params.MaxDaysKeepAlive = 0;
    auto log = MakeLog();
    for (int i = 0; i < 20; ++i)
        log->LogRecord(L"r" + std::to_wstring(i));
    log.reset();
    const std::vector<std::string> files = ListFiles(dir.Path());
    // Each of the 20 records closes its file and another is opened, and the last one opened gets
    // no record: 20 + 1. A rotation that reused the name of the file before it would leave fewer.
    EXPECT_EQ(files.size(), 21u);
    // Records are told by their first letter: the bodies are r0 to r19, and no line of the opening
    // or closing block starts with a lower-case r.
    int records = 0;
    for (const std::string& file : files)
        for (const std::string& line : Lines(ReadFile(file)))
            if (Body(line).size() > 1 && Body(line)[0] == 'r')
                ++records;
    EXPECT_EQ(records, 20);
}

TEST_F(DebugLogFiles, ProceedToWriteNextLogFileRotatesWithoutARecord) {
    auto log = MakeLog();
    ASSERT_TRUE(WaitForOpenFile(*log));
    const std::wstring first = log->GetCurrentLogFilePath();
    // The call returns the path of the file being left. The switch itself is waited for, and an
    // empty path, as seen while no file is open, does not count as the new one.
    EXPECT_EQ(log->ProceedToWriteNextLogFile(), first);
    ASSERT_TRUE(WaitFor([&] {
        const std::wstring now = log->GetCurrentLogFilePath();
        return !now.empty() && now != first;
    }));
    EXPECT_NE(ReadFile(text::UTF16_UTF8(first)).find("<<< END LOG >>>"), std::string::npos);

    // The descriptor of direct records follows the rotation.
    const std::wstring second = log->GetCurrentLogFilePath();
    ASSERT_TRUE(WaitForOpenFile(*log));
    // The file is read right after this call without any waiting, so a direct record must have
    // been written when the call returns.
    log->LogRecordDirect("after rotation");
    EXPECT_NE(ReadFile(text::UTF16_UTF8(second)).find(" @ after rotation\r\n"), std::string::npos);
    EXPECT_EQ(ReadFile(text::UTF16_UTF8(first)).find("after rotation"), std::string::npos);
}

// The log folder missing for a moment during a rotation must not end the log: the open is
// tried again, records of the gap are kept, and the current path names only an open file.
TEST_F(DebugLogFiles, FailedOpenIsRetriedAndKeepsTheRecords) {
    const std::string folder = dir / "logs";
    std::filesystem::create_directory(folder);
    params.LogFolderPath = text::UTF8_UTF16(folder);
    auto log = MakeLog();
    ASSERT_TRUE(WaitForOpenFile(*log));
    const std::wstring first = log->GetCurrentLogFilePath();
    // The open file stays usable after the rename, but the next open by path fails because the
    // folder is gone.
    std::filesystem::rename(folder, dir / "away");
    log->ProceedToWriteNextLogFile();
    ASSERT_TRUE(WaitFor([&] { return log->GetCurrentLogFilePath() != first; }));
    EXPECT_EQ(log->GetCurrentLogFilePath(), L"");
    log->LogRecord(L"during the gap");
    // The marker is logged after the gap record, so once it has been handled the gap record has
    // been too, still with no file open. That is what makes the record depend on being kept.
    ASSERT_TRUE(WaitForRecordsHandled(*log));

    std::filesystem::create_directory(folder);
    log->LogRecord(L"after the gap");
    // A path alone would not do: the later record must be in the file before the order of the two
    // can be compared.
    ASSERT_TRUE(WaitFor([&] {
        const std::wstring path = log->GetCurrentLogFilePath();
        return !path.empty() && ReadFile(text::UTF16_UTF8(path)).find("after the gap") != std::string::npos;
    }, std::chrono::seconds(10)));
    const std::string text = ReadFile(text::UTF16_UTF8(log->GetCurrentLogFilePath()));
    EXPECT_NE(text.find("<<< BEGIN LOG >>>"), std::string::npos);
    EXPECT_NE(text.find(" @ during the gap\r\n"), std::string::npos);
    EXPECT_LT(text.find("during the gap"), text.find("after the gap"));
}

TEST_F(DebugLogFiles, DirectRecordsDuringRotationsAllLandInTheLogsFiles) {
    // Clean-up is off, because a deleted file would take its direct records with it.
    params.TotalBytesLimit = 0;
    params.MaxDaysKeepAlive = 0;
    auto log = MakeLog();
    ASSERT_TRUE(WaitForOpenFile(*log));
    constexpr int kDirect = 3000;
    std::thread writer([&log] {
        for (int i = 0; i < kDirect; ++i)
            log->LogRecordDirect("direct record");
    });
    // 20 rotations run against the writer thread, with short pauses so that its records fall
    // before, between and after the switches.
    for (int i = 0; i < 20; ++i) {
        log->ProceedToWriteNextLogFile();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The thread uses the log by reference, so it must end before reset destroys the log.
    writer.join();
    log.reset();
    int found = 0;
    for (const std::string& file : ListFiles(dir.Path()))
        for (const std::string& line : Lines(ReadFile(file)))
            found += Body(line) == "direct record";
    // An exact count: fewer means a record was lost at a switch, more means one was written twice.
    EXPECT_EQ(found, kDirect);
}

TEST_F(DebugLogFiles, DirectModeChecksTheSizeBeforeTheWriteWhenAsked) {
    params.WriteDirect = true;
    params.CheckSizeAfterWrite = false;
    params.LogSegmentSize = 1;
    params.TotalBytesLimit = 0;
    auto log = MakeLog();
    log->LogRecord(L"one");
    log->LogRecord(L"two");
    log.reset();
    // The open file is already over its size when the first record comes: each record opens a
    // new file first.
    const std::vector<std::string> files = ListFiles(dir.Path());
    // The file opened at the start takes no record; each of the two records then gets a file of
    // its own.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_NE(ReadFile(files[1]).find(" @ one\r\n"), std::string::npos);
    EXPECT_NE(ReadFile(files[2]).find(" @ two\r\n"), std::string::npos);
}

// ---- clean-up -------------------------------------------------------------------------------

TEST_F(DebugLogFiles, CleanupDeletesOldestFilesBeyondTheTotalSize) {
    // Switches the age rule off, so that only the total size decides about these files, which are
    // 10 to 20 days old.
    params.MaxDaysKeepAlive = 0;
    std::vector<std::string> made;
    for (int i = 0; i < 11; ++i) {
        // i = 0 gives 20 days back and i = 10 gives 10, so made runs from the oldest file to the
        // newest.
        made.push_back(DatedName("t", 20 - i));
        MakeSizedFile(dir / made.back(), 3 * 1024 * 1024);
    }
    auto log = MakeLog();
    // 11 files of 3 MiB make 33 MiB against the default limit of 30. Deleting one leaves exactly
    // 30 MiB, with the new log file still to be added, so a second one goes too: 9 old files and
    // the open one make 10.
    ASSERT_TRUE(WaitFor([&] { return ListFiles(dir.Path()).size() == 10; }));
    // The wait ends as soon as the count fits. The pause gives a pass that deletes too much the
    // time to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> names = Names(ListFiles(dir.Path()));
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 9),
              std::vector<std::string>(made.begin() + 2, made.end()));
}

TEST_F(DebugLogFiles, CleanupDeletesFilesOlderThanTheDaysToKeep) {
    params.TotalBytesLimit = 0;
    // The default of 30 days applies: 31 days back is deleted, 30 is kept. All these files are
    // created just now, so the age can only come from the date in the name.
    MakeSizedFile(dir / DatedName("t", 31), 10);
    MakeSizedFile(dir / DatedName("t", 30), 10);
    MakeSizedFile(dir / "unrelated.txt", 10);
    auto log = MakeLog();
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir / DatedName("t", 31)); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(std::filesystem::exists(dir / DatedName("t", 30)));
    EXPECT_TRUE(std::filesystem::exists(dir / "unrelated.txt"));
}

TEST_F(DebugLogFiles, CleanupNeverDeletesTheFileBeingWritten) {
    // Files from before a clock step back sort after the file being written.
    params.TotalBytesLimit = 1;
    params.MaxDaysKeepAlive = 0;
    // Both names sort after one made from the present clock, so the file being written comes first
    // in name order, where the deletion of the oldest would begin. With a limit of one byte the
    // size rule alone would spare nothing.
    MakeSizedFile(dir / "t-2098-01-01 00_00_00.000.log", 1024);
    MakeSizedFile(dir / "t-2099-01-01 00_00_00.000.log", 1024);
    auto log = MakeLog();
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir / "t-2098-01-01 00_00_00.000.log"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::wstring current = log->GetCurrentLogFilePath();
    EXPECT_TRUE(std::filesystem::exists(text::UTF16_UTF8(current)));
    // The newest listed file stays too.
    EXPECT_TRUE(std::filesystem::exists(dir / "t-2099-01-01 00_00_00.000.log"));
    // On POSIX systems writing to a deleted file still succeeds. Reading the record back by its
    // path shows that the file kept its name.
    log->LogRecord(L"still here");
    log.reset();
    EXPECT_NE(ReadFile(text::UTF16_UTF8(current)).find("still here"), std::string::npos);
}

TEST_F(DebugLogFiles, CleanupMatchesLogNamesWithRegexCharacters) {
    params.LogName = L"a+b(c).d";
    params.TotalBytesLimit = 0;
    // The characters + ( ) . all have a meaning in a regular expression, so the name has to be
    // matched literally. Both files are 40 days old, past the default of 30, so only the name can
    // save the second.
    MakeSizedFile(dir / DatedName("a+b(c).d", 40), 10);
    MakeSizedFile(dir / DatedName("aab(c).d", 40), 10);  // matched only if "+" were a quantifier
    auto log = MakeLog();
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir / DatedName("a+b(c).d", 40)); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(std::filesystem::exists(dir / DatedName("aab(c).d", 40)));
}

}  // namespace

}  // namespace debuglog_files_test
