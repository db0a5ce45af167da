// The NTP server list against real files: fixture configurations in a temporary folder, chrony's
// own parser (chronyd -p, which only prints) as an independent reader, and a stand-in systemctl
// first in PATH that records how it was called, so that no real daemon is ever restarted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "chrony_ntp/ChronyNtpManager.h"
#include "chrony_ntp/ChronyNtpServers.h"
#include "json/json_value.h"
#include "os/system_helpers.h"

namespace {

namespace stdfs = std::filesystem;

// A missing file gives an empty string and no error, so a test that reads the call record before
// any call simply gets no lines.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Returns nothing because ASSERT_TRUE needs a void function; a failure leaves this helper only,
// not the test that called it.
void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// The newline at the end of a text adds no extra line, but an empty line in the middle is kept:
// "a\n\nb\n" gives three lines.
std::vector<std::string> SplitChronyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

const char* const kChronyd = "/usr/sbin/chronyd";

// chronyd's reading of a configuration: the directives it would act on, one per line.
std::optional<std::string> ChronydParse(const std::string& path) {
    std::string output;
    // A refused file gives nullopt and not an empty text, so it cannot pass for a configuration
    // without directives.
    if (os::ExecProgram(kChronyd, {"-p", "-f", path}, output) != 0)
        return std::nullopt;
    return output;
}

// Uses EXPECT and not ASSERT, because a function with a return value cannot use the latter.
Core::ChronyNtpServers ServersFromJson(const std::string& jsonText) {
    JSON::Value json;
    EXPECT_TRUE(JSON::Value::Parse(std::string_view(jsonText), json)) << jsonText;
    Core::ChronyNtpServers servers;
    EXPECT_TRUE(servers.SetFromJson(json));
    return servers;
}

// Gives each test a folder of its own with the configuration, the call record and a bin folder,
// whose systemctl is found first through PATH. SetUp changes the environment of the whole process,
// so TearDown has to put PATH back.
class ChronyNtpFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs the string's own
        // writable buffer.
        std::string pattern = (stdfs::temp_directory_path() / "karbis_chrony_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        _dir = pattern.c_str();
        _config = _dir + "/chrony.conf";
        _calls = _dir + "/systemctl.calls";
        stdfs::create_directory(_dir + "/bin");
        SetSystemctlExit(0);
        if (const char* path = std::getenv("PATH"))
            _oldPath = path;
        ::setenv("PATH", (_dir + "/bin:" + _oldPath).c_str(), 1);
        karbis_test::ProcessLog()->Clear();
    }
    void TearDown() override {
        ::setenv("PATH", _oldPath.c_str(), 1);
        // With the error code a failed removal does not throw out of TearDown.
        std::error_code ec;
        stdfs::remove_all(_dir, ec);
    }

    // The stand-in systemctl: appends its arguments to the record file, then exits with `code`.
    void SetSystemctlExit(int code) {
        const std::string script = _dir + "/bin/systemctl";
        // "$*" joins the arguments into one line, so a restart is recorded as "restart chronyd".
        // The record file comes into being at the first call, which lets tests prove that nothing
        // was called by its absence.
        WriteFileBytes(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + _calls + "'\nexit " +
                                   std::to_string(code) + "\n");
        ::chmod(script.c_str(), 0755);
    }
    std::vector<std::string> SystemctlCalls() const { return SplitChronyLines(ReadFileBytes(_calls)); }

    Core::ChronyNtpManager MakeManager() const {
        Core::ChronyNtpManager::Options options;
        options.ConfigPath = _config;
        return Core::ChronyNtpManager(options);
    }

    std::string _dir;
    std::string _config;
    std::string _calls;
    std::string _oldPath;
};

struct LineCase {
    const char* name;
    const char* fixture;  // null: no file
    std::vector<std::wstring> listed;
    const char* newServersJson;
    const char* written;
};

const LineCase kLineCases[] = {
    {"PoolLinesStay",
     "pool pool.example.org iburst\nserver 10.0.0.1 iburst\nmakestep 1 3\nserver ntp.example.com iburst\n"
     "driftfile /var/lib/chrony/chrony.drift\n",
     {L"10.0.0.1", L"ntp.example.com"},
     R"({"NtpServers":["2001:db8::1","192.168.1.5"]})",
     "pool pool.example.org iburst\nmakestep 1 3\ndriftfile /var/lib/chrony/chrony.drift\n\n"
     "server 192.168.1.5 iburst\nserver 2001:db8::1 iburst\n"},
    {"BlanksTabAndComment",
     "server  10.0.0.9\nserver\t10.0.0.8\n#server 10.0.0.7 iburst\nmakestep 1 3\n",
     {L"10.0.0.7"},
     R"({"NtpServers":["time.example.org"]})",
     "server\t10.0.0.8\nmakestep 1 3\n\nserver time.example.org iburst\n"},
    {"EmptySetRemovesEveryServer",
     "pool pool.example.org iburst\nserver 1.1.1.1 iburst\nserver 2.2.2.2\n",
     {L"1.1.1.1", L"2.2.2.2"},
     R"({"NtpServers":[]})",
     "pool pool.example.org iburst\n\n"},
    {"DuplicatesMergeSorted",
     "makestep 1 3\n",
     {},
     R"({"NtpServers":["ntp.b.example","1.ntp.a.example","1.ntp.a.example"]})",
     "makestep 1 3\n\nserver 1.ntp.a.example iburst\nserver ntp.b.example iburst\n"},
    {"LastKeptLineEmpty",
     "makestep 1 3\n\nserver 10.0.0.1 iburst\n",
     {L"10.0.0.1"},
     R"({"NtpServers":["10.0.0.2"]})",
     "makestep 1 3\n\nserver 10.0.0.2 iburst\n"},
    {"MissingFile", nullptr, {}, R"({"NtpServers":["10.0.0.3"]})", "server 10.0.0.3 iburst\n"},
};

TEST_F(ChronyNtpFiles, LineTableForGetAndSet) {
    // Without chronyd the comparisons of bytes, mode and calls still run; just the cross-check
    // with its parser is left out, and the test reports itself as skipped at the end.
    const bool haveChronyd = ::access(kChronyd, X_OK) == 0;
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each row starts without a file and without recorded calls, so the single restart
        // expected below belongs to this row.
        stdfs::remove(_config, ec);
        stdfs::remove(_calls, ec);
        mode_t expectedMode = 0644;
        if (c.fixture != nullptr) {
            WriteFileBytes(_config, c.fixture);
            // An existing file keeps its mode, while a new one gets 0644. The fixture uses 0640,
            // because with 0644 a kept mode and a default one would look the same.
            expectedMode = 0640;
            ::chmod(_config.c_str(), expectedMode);
        }
        Core::ChronyNtpManager manager = MakeManager();

        Core::ChronyNtpServers listed;
        // A missing file is not an error for Get: it reports an empty list.
        EXPECT_TRUE(manager.Get(listed).IsOk());
        EXPECT_EQ(std::vector<std::wstring>(listed.servers.begin(), listed.servers.end()), c.listed);

        const Core::ChronyNtpServers servers = ServersFromJson(c.newServersJson);
        EXPECT_TRUE(manager.Set(servers).IsOk());
        EXPECT_EQ(ReadFileBytes(_config), c.written);
        EXPECT_EQ(SystemctlCalls(), std::vector<std::string>{"restart chronyd"});
        struct stat st {};
        ASSERT_EQ(::stat(_config.c_str(), &st), 0);
        // The mask removes the file type bits and leaves the permissions with the setuid, setgid
        // and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, expectedMode);

        Core::ChronyNtpServers reread;
        EXPECT_TRUE(manager.Get(reread).IsOk());
        EXPECT_EQ(reread.servers, servers.servers);

        if (!haveChronyd)
            continue;
        // chrony's parser reads the fixture's own directives, then exactly the new servers.
        std::string expected;
        if (c.fixture != nullptr) {
            std::string kept;
            // Leaves out the lines that hold "server " with a blank, as the manager does; the line
            // with a tab after the word stays among the kept ones.
            for (const std::string& line : SplitChronyLines(c.fixture))
                if (line.find("server ") == std::string::npos)
                    kept += line + "\n";
            // The kept lines go through chronyd as well, so the expected text has its way of
            // printing them, and the test need not know how it treats blanks, tabs or comments.
            WriteFileBytes(_dir + "/kept.conf", kept);
            const std::optional<std::string> keptParsed = ChronydParse(_dir + "/kept.conf");
            ASSERT_TRUE(keptParsed.has_value());
            expected = *keptParsed;
        }
        // Copying wide characters one by one is enough here, as the addresses in the table are
        // plain ASCII.
        for (const std::wstring& s : servers.servers)
            expected += "server " + std::string(s.begin(), s.end()) + " iburst\n";
        EXPECT_EQ(ChronydParse(_config), std::optional<std::string>(expected));
    }
    if (!haveChronyd)
        GTEST_SKIP() << kChronyd << " is missing (Debian package chrony): the files were not checked by chrony";
}

TEST_F(ChronyNtpFiles, RefusedAddressesWriteAndRestartNothing) {
    const std::string fixture = "pool pool.example.org iburst\nserver 10.0.0.1 iburst\n";
    WriteFileBytes(_config, fixture);
    std::wstring tooLong;
    for (int i = 0; i < 4; ++i)
        tooLong += std::wstring(63, L'a') + L".";
    tooLong += L"bc";  // 4 * 64 + 2 = 258
    // Cutting to 254 shortens the fourth label to 62 characters and removes what follows it. Each
    // label is then within 63, so the total length, one above the accepted 253, is the sole reason
    // for the refusal.
    tooLong.resize(254);
    // An address goes into the file as part of a line, so a newline in it would begin a directive
    // of its own and a blank would add options to the server line.
    const std::wstring refused[] = {L"10.0.0.1\ninclude x", L"a b", L"", L"#x", L"-bad", tooLong,
                                    L"1.2.3.4 iburst", L"a..b", L"host-.example", L"\u00e9.example"};
    Core::ChronyNtpManager manager = MakeManager();
    for (const std::wstring& address : refused) {
        SCOPED_TRACE(std::string(address.begin(), address.end()));
        Core::ChronyNtpServers servers;
        // A good address goes along with the bad one: the set is refused as a whole, and the good
        // one must not be written either.
        servers.servers = {L"10.0.0.2", address};
        ErrInfo err = manager.Set(servers);
        EXPECT_FALSE(err.IsOk());
        EXPECT_EQ(err.GetErrorStr(), L"invalid NTP server address: " + address);
        err.Silent();
        EXPECT_EQ(ReadFileBytes(_config), fixture);
        EXPECT_FALSE(stdfs::exists(_calls));
    }
    // More than 16 servers: refused as a whole, before anything is written.
    Core::ChronyNtpServers many;
    for (int i = 1; i <= 17; ++i)
        many.servers.insert(L"10.0.1." + std::to_wstring(i));
    ErrInfo tooMany = manager.Set(many);
    EXPECT_EQ(tooMany.GetErrorStr(), L"too many NTP servers: 17, at most 16");
    tooMany.Silent();
    EXPECT_EQ(ReadFileBytes(_config), fixture);
    EXPECT_FALSE(stdfs::exists(_calls));
    // Two entries also mean that no temporary file was left by the refused calls.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(_dir), stdfs::directory_iterator()), 2);  // bin, chrony.conf

    std::wstring longest;
    for (int i = 0; i < 3; ++i)
        longest += std::wstring(63, L'a') + L".";
    // Three labels with their dots make 3 * 64 = 192, and 61 more give 253, the longest length
    // expected to pass.
    longest += std::wstring(61, L'b');
    ASSERT_EQ(longest.size(), 253u);
    for (const std::wstring& address : {longest, std::wstring(L"::1"), std::wstring(L"fe80::1:2"),
                                        std::wstring(L"127.0.0.1"), std::wstring(L"a-b.ntp0.EXAMPLE")})
        EXPECT_TRUE(Core::ChronyNtpManager::IsValidServerAddress(address)) << std::string(address.begin(), address.end());
}

TEST_F(ChronyNtpFiles, WriteFailureSkipsRestart) {
    Core::ChronyNtpManager::Options options;
    options.ConfigPath = _dir + "/no_such_folder/chrony.conf";  // even root cannot create a file here
    Core::ChronyNtpManager manager(options);
    Core::ChronyNtpServers servers;
    // Reading treats a missing folder like a missing file, as an empty list without an error; only
    // the Set below has to fail.
    EXPECT_TRUE(manager.Get(servers).IsOk());
    EXPECT_TRUE(servers.servers.empty());
    servers.servers = {L"10.0.0.1"};
    ErrInfo err = manager.Set(servers);
    EXPECT_FALSE(err.IsOk());
    EXPECT_NE(err.GetErrorStr().find(L"no_such_folder"), std::wstring::npos) << err.GetErrorText();
    err.Silent();
    EXPECT_FALSE(stdfs::exists(_calls));

    if (::geteuid() != 0) {
        // A read-only folder, where permissions bind (they do not for root).
        WriteFileBytes(_config, "makestep 1 3\n");
        ::chmod(_dir.c_str(), 0555);
        // Only the folder is read-only, the file itself could still be opened for writing. The
        // failure therefore comes from changing the folder's entries, which a Set needs to do. The
        // mode is put back before the checks, so TearDown can empty the folder.
        ErrInfo roErr = MakeManager().Set(servers);
        ::chmod(_dir.c_str(), 0755);
        EXPECT_FALSE(roErr.IsOk());
        roErr.Silent();
        EXPECT_EQ(ReadFileBytes(_config), "makestep 1 3\n");
        EXPECT_FALSE(stdfs::exists(_calls));
    }
}

TEST_F(ChronyNtpFiles, UnreadableExistingFileIsNotReplaced) {
    // A folder in the file's place cannot be read as a file, even by root: its lines would be lost.
    stdfs::create_directory(_config);
    // The difference from a missing file is the point: there Set starts from nothing and succeeds,
    // while here something exists that it cannot read, so it has to stop before writing.
    Core::ChronyNtpServers servers;
    servers.servers = {L"10.0.0.1"};
    ErrInfo err = MakeManager().Set(servers);
    EXPECT_FALSE(err.IsOk());
    err.Silent();
    EXPECT_TRUE(stdfs::is_directory(_config));
    EXPECT_FALSE(stdfs::exists(_calls));
}

TEST_F(ChronyNtpFiles, FailedRestartIsLoggedAndReturned) {
    // Replaces the script from SetUp; it still records the call but now reports a failure.
    SetSystemctlExit(1);
    WriteFileBytes(_config, "makestep 1 3\n");
    Core::ChronyNtpServers servers;
    servers.servers = {L"10.0.0.1"};
    ErrInfo err = MakeManager().Set(servers);
    EXPECT_FALSE(err.IsOk());
    err.Silent();
    EXPECT_EQ(SystemctlCalls(), std::vector<std::string>{"restart chronyd"});
    // The file is written before the restart and is not taken back when the restart fails, so the
    // new list stays in place.
    EXPECT_EQ(ReadFileBytes(_config), "makestep 1 3\n\nserver 10.0.0.1 iburst\n");
    bool logged = false;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        logged = logged || text.find(L"ChronyNtpManager. Restart chronyd error: ") != std::wstring::npos;
    EXPECT_TRUE(logged);
}

// Two threads replace the list while the test keeps reading the file. Any reading must show the
// complete list of one Set, never a part of one or a mix of two.
TEST_F(ChronyNtpFiles, ConcurrentSetsLeaveOneCompleteList) {
    if (::access(kChronyd, X_OK) != 0)
        GTEST_SKIP() << kChronyd << " is missing (Debian package chrony)";
    WriteFileBytes(_config, "pool pool.example.org iburst\nmakestep 1 3\nserver 10.9.9.1 iburst\n"
                            "server 10.9.9.2 iburst\nserver 10.9.9.3 iburst\n");
    // The restarts are counted in the process here: a child per Set would make the writers
    // slower than the reader, which then saw few of the files.
    std::atomic<int> restarts{0};
    Core::ChronyNtpManager::Options options;
    options.ConfigPath = _config;
    // Returns 0, which counts as success, so each Set ends without an error and raises the count
    // once.
    options.RunCommand = [&restarts](const std::string& command, std::string&) {
        EXPECT_EQ(command, Core::ChronyNtpManager::kRestartCommand);
        ++restarts;
        return 0;
    };
    Core::ChronyNtpManager manager(options);
    constexpr int kSets = 100;
    std::atomic<int> writersLeft{2};
    std::atomic<int> failures{0};
    auto writer = [&](int t) {
        for (int i = 0; i < kSets; ++i) {
            Core::ChronyNtpServers servers;
            const std::wstring prefix = L"10." + std::to_wstring(t) + L"." + std::to_wstring(i) + L".";
            servers.servers = {prefix + L"1", prefix + L"2", prefix + L"3"};
            if (!manager.Set(servers).IsOk())
                ++failures;
        }
        --writersLeft;
    };
    // Kept directives first, then exactly one list of three servers with a common prefix.
    auto checkLines = [](const std::vector<std::string>& lines, size_t firstServer, const std::string& text) {
        // firstServer is 3 for the file, where an empty line stands at index 2, and 2 for the
        // output of chronyd, which does not print that line.
        ASSERT_EQ(lines.size(), firstServer + 3) << text;
        EXPECT_EQ(lines[0], "pool pool.example.org iburst");
        EXPECT_EQ(lines[1], "makestep 1 3");
        const std::string prefix = lines[firstServer].substr(0, lines[firstServer].rfind('.') + 1);
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(lines[firstServer + k], prefix + std::to_string(k + 1) + " iburst") << text;
    };
    int readings = 0;
    auto checkReading = [&]() {
        const std::string bytes = ReadFileBytes(_config);
        // A fatal failure inside a lambda leaves only that lambda, so the macro passes it on and
        // ends this reading too.
        ASSERT_NO_FATAL_FAILURE(checkLines(SplitChronyLines(bytes), 3, bytes));
        // chronyd opens the file anew and may see a later Set than the bytes read above, so the
        // two are checked separately and not against each other.
        const std::optional<std::string> parsed = ChronydParse(_config);
        ASSERT_TRUE(parsed.has_value());
        ASSERT_NO_FATAL_FAILURE(checkLines(SplitChronyLines(*parsed), 2, *parsed));
        ++readings;
    };
    // The first Set makes the file the form the reader expects (a blank line before the servers).
    Core::ChronyNtpServers first;
    first.servers = {L"10.9.9.1", L"10.9.9.2", L"10.9.9.3"};
    ASSERT_TRUE(manager.Set(first).IsOk());
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    // A fatal failure ends the loop but not the test function, so the threads are still joined;
    // destroying a running thread object would end the process.
    while (writersLeft.load() > 0 && !::testing::Test::HasFatalFailure())
        checkReading();
    a.join();
    b.join();
    // With both writers finished this reads the final file. It also makes sure of one reading when
    // the writers were done before the loop began.
    checkReading();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(readings, 1);
    // Two threads with 100 Sets each and the first one before them make 201, so no restart was
    // merged or dropped.
    EXPECT_EQ(restarts.load(), 2 * kSets + 1);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(_dir), stdfs::directory_iterator()), 2);  // bin, conf
}

TEST_F(ChronyNtpFiles, DefaultPathFollowsSystemRoot) {
    ::setenv("KARBIS_SYSTEM_ROOT", _dir.c_str(), 1);
    // The manager is built while the variable is set and takes its path from it; the one built
    // after the variable is removed has the plain path again.
    const std::string rooted = Core::ChronyNtpManager().ConfigPath();
    ::unsetenv("KARBIS_SYSTEM_ROOT");
    EXPECT_EQ(rooted, _dir + "/etc/chrony/chrony.conf");
    EXPECT_EQ(Core::ChronyNtpManager().ConfigPath(), "/etc/chrony/chrony.conf");
}

TEST(ChronyNtpServersJson, WritesAndReadsNtpServers) {
    Core::ChronyNtpServers servers;
    JSON::Value json;
    servers.GetToJson(json);
    // An empty set is written as an empty array, not left out. That matters when it is read back,
    // because a missing key changes nothing while an empty array clears the list.
    EXPECT_EQ(json.GetStringUtf8(), R"({"NtpServers":[]})");
    servers.servers = {L"b.example", L"10.0.0.1"};
    JSON::Value filled;
    servers.GetToJson(filled);
    EXPECT_EQ(filled.GetStringUtf8(), R"({"NtpServers":["10.0.0.1","b.example"]})");

    struct Case {
        const char* json;
        std::set<std::wstring> expected;
    };
    const Case cases[] = {
        {R"({"Other":1})", {L"keep"}},                           // missing: unchanged
        {R"({"NtpServers":["b","a",1,"c"]})", {L"a", L"b"}},      // up to the first non-string
        {R"({"NtpServers":[]})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Core::ChronyNtpServers read;
        // Starts with an entry, so that a list left unchanged can be told from one that was
        // cleared.
        read.servers = {L"keep"};
        JSON::Value in;
        ASSERT_TRUE(JSON::Value::Parse(std::string_view(c.json), in));
        EXPECT_TRUE(read.SetFromJson(in));
        EXPECT_EQ(read.servers, c.expected);
    }
    Core::ChronyNtpServers read;
    JSON::Value notArray;
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(R"({"NtpServers":"10.0.0.1"})"), notArray));
    // A single string in place of the array is not taken as a list of one address; the reading
    // throws.
    EXPECT_THROW(read.SetFromJson(notArray), JSON::Exception);
}

}  // namespace
