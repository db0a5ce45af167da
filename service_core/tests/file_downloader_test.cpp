// The file downloader with the real double-server database client against the stand-in
// database service (tools/db_service_standin.py), which serves ranges of the files under its
// folder and writes every request it receives to its transcript.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DbClient/IDoubleServerDbClient.h"
#include "JsonMsg/CustomLoginParameters.h"
#include "JsonTcpFileDownloader.h"
#include "RecordingDebugLog.h"
#include "db_standin_process.h"
#include "text/text_conv.h"

namespace file_downloader_test {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Core::JsonTcpFileDownloader;

// One requested piece of a file, in bytes. The defaulted equality lets a whole request list be
// compared with its expected list in one check.
struct Range {
    uint64_t position;
    uint64_t size;
    bool operator==(const Range&) const = default;
};

// gtest finds this by argument-dependent lookup, so a failed comparison prints the numbers and not
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Range& r) { return os << "(" << r.position << "," << r.size << ")"; }

// The sequence of mt19937 is fixed by the standard, so a seed gives the same bytes on each run.
// The tests use different seeds where two contents must differ.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random() & 0xFF);
    return bytes;
}

void WriteFile(const stdfs::path& path, const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written before the
    // caller goes on. Empty text still creates the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that can't be opened reads as an empty string, so an absent file and an empty one look
// alike here.
std::string ReadFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Matches any part of a record, so a test can leave out text it can't know, such as a system error
// message. Records stay until the log is cleared, hence the Clear calls before new cases.
bool LogHas(const std::wstring& part) {
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.find(part) != std::wstring::npos)
            return true;
    return false;
}

// One database-service server reporting Active and a client logged in to it.
class Service {
public:
    // The replies are pasted in as raw JSON, not as a quoted string, so they must be a valid JSON
    // value. When empty, the member is left out altogether.
    explicit Service(const std::string& replies = {})
        : standIn("{\"redundancy_mode\":\"Active\",\"db_connected\":true" +
                  (replies.empty() ? std::string() : ",\"replies\":" + replies) + "}") {
        // Leaves the client null and ready false. A constructor can't use ASSERT to stop the test,
        // so each test asserts ready itself.
        if (!standIn.Ok())
            return;
        MelvarDbServiceCommon::RedundancyDoubleClientParams params;
        params.ServerA.ServerAddress = L"127.0.0.1";
        params.ServerA.ServerPort = standIn.Port();
        params.Login = L"player";
        params.Password = L"pw";
        client = MelvarDbServiceCommon::CreateDoubleServerDbClient(
            params,
            MelvarDbServiceCommon::CreateDefaultLoginParameters(L"studio",
                                                                MelvarDbServiceCommon::ClientType::VuvaveZiredo),
            L"Player-1", {10000ms, 5000ms});
        // A successful Start is not yet a connection, so ready also needs server A, the one server
        // given an address here, to be connected within 20 seconds.
        ready = client->Start() &&
                dbtest::WaitUntil([&] { return client->IsConnected(Redundancy::RedundancyRole::A); }, 20000ms);
    }
    ~Service() {
        if (client)
            client->Stop();
    }
    // The ranges asked for so far.
    std::vector<Range> Requests() const {
        std::vector<Range> ranges;
        // Takes the requests from the service's own transcript, in the order listed there, so the
        // tests check what was really sent. A missing member would read as 0.
        for (const JSON::Value& msg : standIn.Messages(L"in", L"download_file_range"))
            ranges.push_back({msg.TryGet(L"position_from", 0ul), msg.TryGet(L"size", 0ul)});
        return ranges;
    }
    // A file the service serves, by its path on the service.
    stdfs::path Served(const std::string& name) const { return standIn.Dir() / name; }

    // Declared before the client, so it is built first and destroyed last: the service is still
    // there when the client goes away.
    dbtest::DbStandIn standIn;
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client;
    bool ready = false;
};

class FileDownloader : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters in place, so it needs a modifiable
        // string and not a temporary path.
        std::string pattern = (stdfs::temp_directory_path() / "karbis-download-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // The log is shared by the whole process, so records of an earlier test could otherwise
        // satisfy LogHas.
        karbis_test::ProcessLog()->Clear();
    }
    void TearDown() override {
        // With an error code remove_all doesn't throw, so a failed cleanup doesn't fail the test.
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
    stdfs::path dir;
};

TEST_F(FileDownloader, DownloadsInRangesAndLeavesOnlyTheFile) {
    Service service;
    ASSERT_TRUE(service.ready);
    // Not a multiple of the 102400-byte range, so the last request must be shortened: 250000 - 2 *
    // 102400 = 45200.
    const std::string content = RandomBytes(250000, 1);
    WriteFile(service.Served("media/song.mp3"), content);
    auto downloader = Core::CreateJsonTcpFileDownloader(service.client);
    EXPECT_TRUE(downloader->CanDownload());
    const stdfs::path dest = dir / "cache/a/song.mp3";  // folders made on the way
    ASSERT_TRUE(downloader->Download(L"media/song.mp3", text::UTF8_UTF16(dest.string())));
    EXPECT_EQ(service.Requests(), (std::vector<Range>{{0, 102400}, {102400, 102400}, {204800, 45200}}));
    // cmp compares the two files on disk independently of the test's own reading code, and exits
    // with 0 only when they are identical.
    EXPECT_EQ(std::system(("cmp -s '" + dest.string() + "' '" + service.Served("media/song.mp3").string() + "'").c_str()),
              0);
    EXPECT_FALSE(stdfs::exists(dest.string() + ".tmp"));
    EXPECT_FALSE(stdfs::exists(dest.string() + ".json"));
}

// The length of the temporary file gives the position to resume from, and the state file gives the
// total it belongs to. Without a usable state, or with a temporary file longer than the total, the
// download starts at 0.
TEST_F(FileDownloader, ResumesFromTheTemporaryFileWhileTheTotalHolds) {
    const std::string old = RandomBytes(250000, 2);
    const std::string changed = RandomBytes(260000, 3);
    struct Case {
        const char* name;
        std::string served;
        std::string tmp;            // the temporary file at the start (absent when "-")
        std::string state;          // the state file's text (absent when empty)
        // The expected requests include one whose answer is dropped. For the replaced file the
        // first request still counts on the old total, 250000 - 204800 = 45200. The service now
        // has 260000 bytes, so the download restarts at 0 and ends with 260000 - 204800 = 55200.
        std::vector<Range> requests;
        const wchar_t* logged;
    } cases[] = {
        {"stopped at 204800", old, old.substr(0, 204800), R"({"FileSize":250000})", {{204800, 45200}}, nullptr},
        {"temporary file without a state file", old, std::string(1000, 'x'), "",
         {{0, 102400}, {102400, 102400}, {204800, 45200}}, nullptr},
        {"temporary file longer than the total", old, std::string(300000, 'x'), R"({"FileSize":250000})",
         {{0, 102400}, {102400, 102400}, {204800, 45200}}, nullptr},
        {"file replaced on the service", changed, old.substr(0, 204800), R"({"FileSize":250000})",
         {{204800, 45200}, {0, 102400}, {102400, 102400}, {204800, 55200}}, nullptr},
        {"broken state file", old, "", "{\"FileSize\":", {{0, 102400}, {102400, 102400}, {204800, 45200}},
         L"Can`t parse json file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        karbis_test::ProcessLog()->Clear();
        // A new service for each case starts with an empty transcript, so the requests compared
        // below belong to this case alone.
        Service service;
        ASSERT_TRUE(service.ready);
        WriteFile(service.Served("f.bin"), c.served);
        const stdfs::path dest = dir / "f.bin";
        WriteFile(dest.string() + ".tmp", c.tmp);
        if (!c.state.empty())
            WriteFile(dest.string() + ".json", c.state);
        auto downloader = Core::CreateJsonTcpFileDownloader(service.client);
        ASSERT_TRUE(downloader->Download(L"f.bin", text::UTF8_UTF16(dest.string())));
        EXPECT_EQ(service.Requests(), c.requests);
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print hundreds of thousands of
        // random bytes.
        EXPECT_TRUE(ReadFile(dest) == c.served);
        // A null text means that the log isn't checked, not that it must be empty.
        if (c.logged) {
            EXPECT_TRUE(LogHas(c.logged + text::UTF8_UTF16(dest.string()) + L".json"));
        }
        // The cases share one destination name. The service files aren't removed here: a
        // successful download must have done that, and the case without a state file depends on
        // it.
        stdfs::remove(dest);
    }
}

TEST_F(FileDownloader, FilesOfMoreThanTwoGibibytesResumePastTheThirtyTwoBitOffsets) {
    Service service;
    ASSERT_TRUE(service.ready);
    // Above 2147483647, the largest signed 32-bit value, so an offset held in a signed 32-bit
    // integer would go wrong.
    constexpr uint64_t kSize = 2684354560;  // 2.5 GiB, sparse but for its last bytes
    // More than one range, so that a second request also starts beyond the limit: 102400 bytes,
    // then 47600.
    constexpr uint64_t kTail = 150000;
    const std::string tail = RandomBytes(kTail, 4);
    const stdfs::path served = service.Served("big.bin");
    {
        // The inner block closes the stream, which flushes the tail before the size is checked.
        std::ofstream out(served, std::ios::binary);
        // Writing after a seek past the end leaves a gap that reads as zeros, and takes little
        // disk space where the file system supports sparse files.
        out.seekp(static_cast<std::streamoff>(kSize - kTail));
        out << tail;
    }
    ASSERT_EQ(stdfs::file_size(served), kSize);
    const stdfs::path dest = dir / "big.bin";
    WriteFile(dest.string() + ".json", "{\"FileSize\":" + std::to_string(kSize) + "}");
    WriteFile(dest.string() + ".tmp", "");
    // Growing the file fills it with zeros, which is just what the served file holds before its
    // tail. The prepared part is thus a true beginning of the file.
    stdfs::resize_file(dest.string() + ".tmp", kSize - kTail);

    auto downloader = Core::CreateJsonTcpFileDownloader(service.client);
    ASSERT_TRUE(downloader->Download(L"big.bin", text::UTF8_UTF16(dest.string())));
    EXPECT_EQ(service.Requests(),
              (std::vector<Range>{{kSize - kTail, 102400}, {kSize - kTail + 102400, kTail - 102400}}));
    ASSERT_EQ(stdfs::file_size(dest), kSize);
    std::ifstream in(dest, std::ios::binary);
    // Only the downloaded tail is read back; the 2.5 GiB of zeros before it were put there by the
    // test.
    in.seekg(static_cast<std::streamoff>(kSize - kTail));
    std::string got(kTail, '\0');
    in.read(got.data(), static_cast<std::streamsize>(kTail));
    EXPECT_TRUE(got == tail);
}

TEST_F(FileDownloader, FailuresAreOneRecordAndKeepTheServiceFiles) {
    // The service answers with nothing, or refuses.
    struct Reply {
        const char* name;
        std::string replies;
        const wchar_t* logged;
    } replies[] = {
        {"empty reply", R"({"download_file_range":{"members":{"read_state":true,"total_file_size":0}}})",
         L"Failed to download file(2): media/x.bin"},
        {"refused", R"({"download_file_range":{"fault":"error","txt":"no such file"}})",
         L"Failed to download file(1): media/x.bin"},
    };
    for (const Reply& r : replies) {
        SCOPED_TRACE(r.name);
        karbis_test::ProcessLog()->Clear();
        Service service(r.replies);
        ASSERT_TRUE(service.ready);
        auto downloader = Core::CreateJsonTcpFileDownloader(service.client);
        EXPECT_FALSE(downloader->Download(L"media/x.bin", text::UTF8_UTF16((dir / "x.bin").string())));
        EXPECT_TRUE(LogHas(r.logged));
        EXPECT_FALSE(stdfs::exists(dir / "x.bin"));
    }

    // No client.
    auto none = Core::CreateJsonTcpFileDownloader(nullptr);
    // A null client is accepted at creation and shows up only here and in the failed download.
    EXPECT_FALSE(none->CanDownload());
    EXPECT_FALSE(none->Download(L"media/x.bin", text::UTF8_UTF16((dir / "x.bin").string())));
    EXPECT_TRUE(LogHas(L"Client is empty. Can`t download file: media/x.bin"));

    Service service;
    ASSERT_TRUE(service.ready);
    WriteFile(service.Served("x.bin"), RandomBytes(150000, 5));
    auto downloader = Core::CreateJsonTcpFileDownloader(service.client);

    // A destination under a file, not a folder.
    WriteFile(dir / "plain", "x");
    EXPECT_FALSE(downloader->Download(L"x.bin", text::UTF8_UTF16((dir / "plain/sub/x.bin").string())));
    EXPECT_TRUE(LogHas(L"Can`t create directory: " + text::UTF8_UTF16((dir / "plain/sub").string()) + L". Message:"));

    // A move that fails (a folder holds the destination's name) keeps both service files, and the
    // next call, once the name is free, resumes from them without asking again.
    const stdfs::path dest = dir / "x.bin";
    // The folder doesn't hinder the transfer itself: the bytes arrive in the temporary file, and
    // the last step can't put a file where a folder stands.
    stdfs::create_directories(dest / "occupied");
    EXPECT_FALSE(downloader->Download(L"x.bin", text::UTF8_UTF16(dest.string())));
    EXPECT_TRUE(LogHas(L"Can`t copy temp file: " + text::UTF8_UTF16(dest.string()) + L".tmp. Last error: "));
    EXPECT_TRUE(stdfs::exists(dest.string() + ".tmp"));
    EXPECT_EQ(ReadFile(dest.string() + ".json"), R"({"FileSize":150000})");
    // Earlier calls on this service have already sent requests, so the check below compares counts
    // and not an empty list.
    const size_t asked = service.Requests().size();
    stdfs::remove_all(dest);
    EXPECT_TRUE(downloader->Download(L"x.bin", text::UTF8_UTF16(dest.string())));
    EXPECT_EQ(service.Requests().size(), asked);
    EXPECT_TRUE(ReadFile(dest) == ReadFile(service.Served("x.bin")));
}

// Downloads run on the test's thread while another thread keeps changing the client. A call may
// fail for lack of a client, but one that reports success must have produced the right content.
TEST_F(FileDownloader, TheClientCanBeSwitchedWhileDownloadsRun) {
    Service a;
    Service b;
    ASSERT_TRUE(a.ready);
    ASSERT_TRUE(b.ready);
    const std::string content = RandomBytes(150000, 6);
    WriteFile(a.Served("s.bin"), content);
    WriteFile(b.Served("s.bin"), content);
    auto downloader = Core::CreateJsonTcpFileDownloader(a.client);
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        for (int i = 0; !stop; ++i) {
            // Goes round a, b and null, so a switch can fall before or during a download and some
            // calls can meet an empty client.
            downloader->SetClientPtr(i % 3 == 0 ? a.client : i % 3 == 1 ? b.client : nullptr);
            std::this_thread::yield();
        }
    });
    int completed = 0;
    for (int i = 0; i < 50; ++i) {
        std::string name = "s";  // built in steps: g++ 12 -O3 misreads "s" + to_string as overlapping copies
        name += std::to_string(i);
        name += ".bin";
        const stdfs::path dest = dir / name;
        // False is an accepted outcome, so only completed downloads are checked. The loop uses
        // EXPECT: an ASSERT would return with the thread still joinable, and its destructor would
        // end the process.
        if (downloader->Download(L"s.bin", text::UTF8_UTF16(dest.string()))) {
            ++completed;
            EXPECT_TRUE(ReadFile(dest) == content);
        }
    }
    // The thread uses the downloader and both services by reference, so it must be stopped and
    // joined before they go out of scope.
    stop = true;
    switcher.join();
    // Each call either found no client or finished with the one it started with.
    EXPECT_GT(completed, 0);
    // Which calls failed depends on timing, so the log is printed on failure to show what happened
    // in this run.
    if (::testing::Test::HasFailure())
        for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
            ADD_FAILURE() << text::UTF16_UTF8(text);
}

TEST(FileDownloaderNames, ServiceFilesAndTheZpaRule) {
    // The names are judged without any transfer, so no client is needed.
    const JsonTcpFileDownloader downloader(nullptr);
    // Service files are known by the exact ending .tmp or .json, case included: song.TMP is not
    // one, nor is a file inside a folder named m.json. The zpa ending ignores case, but must be
    // the last extension, so show.zpa.wav doesn't count.
    struct Case {
        const wchar_t* path;
        bool service;
        bool zpa;
    } cases[] = {
        {L"/m/song.mp3.tmp", true, false}, {L"/m/song.mp3.json", true, false}, {L"/m/song.mp3", false, false},
        {L"/m/song.TMP", false, false},    {L"/m/tmp", false, false},          {L"/m.json/song", false, false},
        {L"/m/show.ZPA", false, true},     {L"/m/show.zpa", false, true},      {L"show.zpa.wav", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(downloader.IsServiceFile(c.path), c.service) << text::UTF16_UTF8(c.path);
        EXPECT_EQ(Core::ZpaHelper::IsZpa(c.path), c.zpa) << text::UTF16_UTF8(c.path);
    }
    std::wstring path = L"/m/show.zpa";
    // Changes the string in place, appending to the full name and keeping the .zpa part.
    Core::ZpaHelper::ModifyZpaPath(path);
    EXPECT_EQ(path, L"/m/show.zpa.mix.wav");
}

}  // namespace file_downloader_test
