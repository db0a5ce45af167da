// The service executable's REST API against a crash: a change the API answered with success,
// and the session of a login, are still there after a SIGKILL sent right after the answer, also
// when the storage's file system is full; and on a busy disk a change is still answered stored.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api_test_util.h"
#include "json/json_value.h"
#include "restinio_test_util.h"
#include "service_folder.h"
#include "text/text_conv.h"

namespace rest_crash_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using restinio_test_util::HttpReply;
using restinio_test_util::RawRequest;
using service_folder::ServiceFolder;

struct LoginAnswer {
    int status = 0;
    std::string raw;
    // The header fields of the session; empty when the login failed.
    std::vector<std::string> session;
};

LoginAnswer LogIn(uint16_t port) {
    const HttpReply reply = RawRequest(port, "POST", "/api/identity/login", {"Content-Type: application/json"},
                                       R"({"Login":"admin","Password":"zamex","Fingerprint":"crash"})");
    LoginAnswer out{reply.status, reply.raw, {}};
    JSON::Value answer;
    try {
        if (reply.status != 200 || !JSON::Value::Parse(std::string_view(reply.body), answer))
            return out;
    } catch (const std::exception&) {
        return out;
    }
    const std::string token = text::UTF16_UTF8(answer.TryGet(L"JwtToken", std::wstring()));
    const std::string cookie = reply.Header("Set-Cookie");
    constexpr std::string_view kName = "refreshToken=";
    if (token.empty() || cookie.rfind(kName, 0) != 0)
        return out;
    out.session = {"Authorization: Bearer " + token,
                   "Cookie: refreshToken=" + cookie.substr(kName.size(), cookie.find(';') - kName.size())};
    return out;
}

// The header fields of a session from a login's answer; empty when the login failed.
std::vector<std::string> Login(uint16_t port) {
    return LogIn(port).session;
}

std::string ApplicationName(const HttpReply& reply) {
    JSON::Value json;
    try {
        if (JSON::Value::Parse(std::string_view(reply.body), json))
            return text::UTF16_UTF8(json.TryGet(L"ApplicationName", std::wstring()));
    } catch (const std::exception&) {
    }
    return "<no JSON: " + reply.raw + ">";
}

// Seeds the storage with a REST listener on 127.0.0.1:port; the record that says it opened.
std::string SeedRestListener(const stdfs::path& storage, uint16_t port) {
    service_folder::WriteStoredRecord(storage, "PlayerParameters",
                                      R"({"RestIpAddr":"127.0.0.1","RestPort":)" + std::to_string(port) + "}");
    return "RestListener opened at http://127.0.0.1:" + std::to_string(port);
}

// The service of the test is never left running, however the test ends.
struct RunningService {
    pid_t pid = -1;
    ~RunningService() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ServiceFolder::Wait(pid, 60s);
        }
    }
};

TEST(RestCrash, WhatTheApiAnsweredAsDoneAndTheLastLoginSurviveASigkillRightAfterTheAnswer) {
    ServiceFolder folder;
    const uint16_t port = static_cast<uint16_t>(api_test_util::UnusedPort());
    ASSERT_NE(port, 0);
    const std::string opened = SeedRestListener(folder.Path() / "storage", port);

    RunningService service;
    pid_t& pid = service.pid;
    pid = folder.Start({"-v", "-t"});
    ASSERT_TRUE(folder.WaitForOutput(opened, 120s)) << folder.Output();
    std::vector<std::string> session = Login(port);
    ASSERT_FALSE(session.empty()) << folder.Output();
    std::string acknowledged;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "written-" + std::to_string(i);
        const HttpReply put =
            RawRequest(port, "PUT", "/api/info/custom_info", session, R"({"ApplicationName":")" + name + "\"}");
        ASSERT_EQ(put.status, 200) << put.raw;
        acknowledged = name;
    }
    // The local store keeps one session per user: this login replaces the first one, and it is
    // the last thing answered before the crash.
    session = Login(port);
    ::kill(pid, SIGKILL);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(ServiceFolder::Wait(pid, 60s), std::nullopt);
    pid = -1;

    // The first run's output must not answer for the second.
    stdfs::remove(folder.Out());
    pid = folder.Start({"-v", "-t"});
    ASSERT_TRUE(folder.WaitForOutput(opened, 120s)) << folder.Output();
    const HttpReply read = RawRequest(port, "GET", "/api/info/custom_info", session);
    EXPECT_EQ(read.status, 200) << read.raw;
    EXPECT_EQ(ApplicationName(read), acknowledged) << read.raw;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(ServiceFolder::Wait(pid, 120s), 0) << folder.Output();
    pid = -1;
}

// A tmpfs on a folder, mounted in a mount namespace of this thread's own: nothing of it is seen
// outside, and nothing outlives the test program. The thread is back in its first namespace once
// the tmpfs is dropped.
class PrivateTmpfs {
public:
    PrivateTmpfs(const stdfs::path& at, size_t bytes) {
        _home = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (_home < 0) {
            _why = std::string("cannot open /proc/self/ns/mnt: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            _why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        _unshared = true;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _why = std::string("making the mounts private: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            _why = std::string("mount -t tmpfs: ") + std::strerror(errno);
            return;
        }
        _at = at;
    }
    ~PrivateTmpfs() {
        if (!_at.empty())
            ::umount2(_at.c_str(), MNT_DETACH);
        if (_unshared)
            ::setns(_home, CLONE_NEWNS);
        if (_home >= 0)
            ::close(_home);
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    // Empty when mounted, else why not.
    const std::string& Why() const { return _why; }

private:
    int _home = -1;
    bool _unshared = false;
    stdfs::path _at;
    std::string _why;
};

// Writes `file` until the file system has no room left, at most `bound` bytes; the bytes still
// free then.
uint64_t FillUp(const stdfs::path& file, uint64_t bound) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return UINT64_MAX;
    const std::string chunk(64 * 1024, 'x');
    for (uint64_t written = 0; written < bound;) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        written += static_cast<uint64_t>(n);
    }
    ::close(fd);
    struct statvfs fsInfo {};
    if (::statvfs(file.parent_path().c_str(), &fsInfo) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
}

// Shortens the file by `bytes`; the bytes free on its file system then.
uint64_t ReleaseRoom(const stdfs::path& file, uint64_t bytes) {
    std::error_code ec;
    const uint64_t size = stdfs::file_size(file, ec);
    struct statvfs fsInfo {};
    if (ec || size < bytes || ::truncate(file.c_str(), static_cast<off_t>(size - bytes)) != 0 ||
        ::statvfs(file.parent_path().c_str(), &fsInfo) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
}

JSON::Value JsonBody(const HttpReply& reply) {
    JSON::Value json;
    try {
        if (!JSON::Value::Parse(std::string_view(reply.body), json))
            json = JSON::Value();
    } catch (const std::exception&) {
        json = JSON::Value();
    }
    return json;
}

// The output gain of the stored player parameters; NaN when the reply holds none.
double OutputGain(const HttpReply& reply) {
    const JSON::Value json = JsonBody(reply);
    const JSON::Value* internal = json.Find(L"InternalParameters");
    const JSON::Value* advanced = internal != nullptr ? internal->Find(L"Advanced") : nullptr;
    return advanced != nullptr ? advanced->TryGet(L"OutputGain", std::nan("")) : std::nan("");
}

// Sets the output gain through the whole player-parameter document, as a web page does; the
// status of the change.
int PutOutputGain(uint16_t port, const std::vector<std::string>& session, double gain) {
    const HttpReply read = RawRequest(port, "GET", "/api/player/parameters", session);
    JSON::Value json = JsonBody(read);
    JSON::Value* internal = json.Find(L"InternalParameters");
    if (read.status != 200 || internal == nullptr || internal->Find(L"Advanced") == nullptr)
        return -read.status;
    (*internal)[L"Advanced"][L"OutputGain"] = gain;
    JSON::Value change;
    change[L"InternalParameters"] = *internal;
    std::vector<std::string> fields = session;
    fields.emplace_back("Content-Type: application/json");
    return RawRequest(port, "PUT", "/api/player/parameters", fields, change.GetStringUtf8()).status;
}

// What a value may be after the restart: the last one answered with success, or one that came
// after it whose answer said it was not stored.
template <class T>
struct Ledger {
    std::vector<T> allowed;
    void Answered(const T& value, int status) {
        if (status == 200)
            allowed = {value};
        else
            allowed.push_back(value);
    }
    bool Holds(const T& value) const { return std::find(allowed.begin(), allowed.end(), value) != allowed.end(); }
};

template <class T>
std::string Listed(const Ledger<T>& ledger) {
    std::ostringstream text;
    for (const T& value : ledger.allowed) {
        std::ostringstream one;
        one << value;
        const std::string shown = one.str();
        text << " " << (shown.size() <= 24 ? shown : shown.substr(0, 12) + "...(" + std::to_string(shown.size()) + ")");
    }
    return text.str();
}

TEST(RestCrash, OnAFullStorageOnlyWhatWasAnsweredAsStoredIsCountedOnAfterASigkill) {
    ServiceFolder folder;
    const stdfs::path storage = folder.Path() / "storage";
    stdfs::create_directories(storage);
    // Room for the storage the service writes at its start, which the filler leaves alone.
    constexpr size_t kTmpfsBytes = 4 * 1024 * 1024;
    PrivateTmpfs tmpfs(storage, kTmpfsBytes);
    if (!tmpfs.Why().empty())
        GTEST_SKIP() << "a tmpfs cannot be mounted here (needs CAP_SYS_ADMIN): " << tmpfs.Why();
    const uint16_t port = static_cast<uint16_t>(api_test_util::UnusedPort());
    ASSERT_NE(port, 0);
    const std::string opened = SeedRestListener(storage, port);

    RunningService service;
    pid_t& pid = service.pid;
    pid = folder.Start({"-v", "-t"});
    ASSERT_TRUE(folder.WaitForOutput(opened, 120s)) << folder.Output();
    LoginAnswer login = LogIn(port);
    ASSERT_EQ(login.status, 200) << login.raw;
    std::vector<std::string> session = login.session;
    Ledger<std::string> name;
    Ledger<double> gain;
    const auto putName = [&](const std::string& value) {
        const HttpReply put =
            RawRequest(port, "PUT", "/api/info/custom_info", session, R"({"ApplicationName":")" + value + "\"}");
        name.Answered(value, put.status);
        return put.status;
    };
    const auto putGain = [&](double value) {
        const int status = PutOutputGain(port, session, value);
        gain.Answered(value, status);
        return status;
    };
    ASSERT_EQ(putName("with-room"), 200);
    ASSERT_EQ(putGain(1.5), 200);

    const stdfs::path filler = storage / "zz-filler";
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_LT(FillUp(filler, kTmpfsBytes), page);
    // Each answer either says the change is stored or that it is not.
    std::vector<int> statuses{putName("when-full"), putGain(2.5)};
    // One page of room: a transaction can begin, and a value of two pages cannot be written, so
    // the kill comes while the transaction is open, and a value written in it is newer than its
    // copy. The login comes last, as the store keeps one session per user: a login replaces the
    // session before it even when it is not stored.
    ASSERT_EQ(ReleaseRoom(filler, page), page);
    statuses.push_back(putName(std::string(page + 100, 'n')));
    statuses.push_back(putGain(3.5));
    login = LogIn(port);
    statuses.push_back(login.status);
    ::kill(pid, SIGKILL);
    if (login.status == 200)
        session = login.session;
    for (int status : statuses)
        EXPECT_TRUE(status == 200 || status == 503 || status == 507) << status;
    EXPECT_NE(std::count(statuses.begin(), statuses.end(), 507), 0) << "the full storage refused nothing";
    EXPECT_EQ(ServiceFolder::Wait(pid, 60s), std::nullopt);
    pid = -1;

    // With room again, and without the first run's output.
    stdfs::remove(filler);
    stdfs::remove(folder.Out());
    pid = folder.Start({"-v", "-t"});
    ASSERT_TRUE(folder.WaitForOutput(opened, 120s)) << folder.Output();
    const HttpReply custom = RawRequest(port, "GET", "/api/info/custom_info", session);
    EXPECT_EQ(custom.status, 200) << custom.raw;
    EXPECT_TRUE(name.Holds(ApplicationName(custom))) << custom.raw << " expected one of" << Listed(name);
    const HttpReply parameters = RawRequest(port, "GET", "/api/player/parameters", session);
    EXPECT_EQ(parameters.status, 200) << parameters.raw;
    EXPECT_TRUE(gain.Holds(OutputGain(parameters))) << OutputGain(parameters) << " expected one of" << Listed(gain);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(ServiceFolder::Wait(pid, 120s), 0) << folder.Output();
    pid = -1;
}

// A disk that is busy is slow, not broken: a change is answered as stored once it is on disk,
// also when that takes several seconds, and not refused while the write is still on its way.
// The service with tools/slow_disk preloaded, its disk fast until SetDelay, and a session.
struct SlowDiskService {
    ServiceFolder folder;
    uint16_t port = 0;
    stdfs::path delayFile;
    RunningService service;
    std::vector<std::string> session;

    // Every fsync of the service takes that long from now on.
    void SetDelay(int ms) const { std::ofstream(delayFile, std::ios::trunc) << ms; }
    // Started and logged in; gtest failures say why not.
    bool Start() {
        port = static_cast<uint16_t>(api_test_util::UnusedPort());
        EXPECT_NE(port, 0);
        const std::string opened = SeedRestListener(folder.Path() / "storage", port);
        delayFile = folder.Path() / "fsync_delay_ms";
        SetDelay(0);
        folder.AppendEnvironment("LD_PRELOAD", KARBIS_SLOW_DISK_MODULE);
        folder.AppendEnvironment("KARBIS_SLOW_DISK_FILE", delayFile.string());
        // The module comes before the sanitizer's runtime in the list of preloaded libraries.
        folder.AppendEnvironment("ASAN_OPTIONS", "verify_asan_link_order=0");
        service.pid = folder.Start({"-v", "-t"});
        const bool up = folder.WaitForOutput(opened, 120s);
        EXPECT_TRUE(up) << folder.Output();
        if (up)
            session = Login(port);
        EXPECT_FALSE(session.empty()) << folder.Output();
        return !session.empty();
    }
    void Stop() {
        SetDelay(0);
        ::kill(service.pid, SIGTERM);
        EXPECT_EQ(ServiceFolder::Wait(service.pid, 120s), 0) << folder.Output();
        service.pid = -1;
    }
};

TEST(RestSlowDisk, AChangeIsAnsweredStoredOnceABusyDiskHasItNotRefusedWhileOnItsWay) {
    SlowDiskService slow;
    ASSERT_TRUE(slow.Start());
    const uint16_t port = slow.port;
    const std::vector<std::string>& session = slow.session;
    const auto setDelay = [&](int ms) { slow.SetDelay(ms); };

    // Each flush a third of a second: one change is a few of them, seconds in all.
    setDelay(300);
    const auto before = std::chrono::steady_clock::now();
    const HttpReply put =
        RawRequest(port, "PUT", "/api/info/custom_info", session, R"({"ApplicationName":"on a busy disk"})");
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(put.status, 200) << put.raw;
    EXPECT_GE(took, 300ms) << "the disk was not slow: the test shows nothing";
    setDelay(0);
    const HttpReply read = RawRequest(port, "GET", "/api/info/custom_info", session);
    EXPECT_EQ(ApplicationName(read), "on a busy disk") << read.raw;
    slow.Stop();
}

bool FileHolds(const stdfs::path& file, const std::string& text) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str().find(text) != std::string::npos;
}

// Whether a value file of the storage folder and its copy, the last file a write makes, hold
// the text.
bool StoredOnDisk(const stdfs::path& storage, const std::string& text) {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(storage, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json" && FileHolds(entry.path(), text) &&
            FileHolds(storage / "copy" / entry.path().filename(), text))
            return true;
    }
    return false;
}

// Waits until the storage folder holds the text; how long that took from `since`, or nothing.
std::optional<std::chrono::steady_clock::duration> WaitStoredOnDisk(const stdfs::path& storage,
                                                                   const std::string& text,
                                                                   std::chrono::steady_clock::time_point since,
                                                                   std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (StoredOnDisk(storage, text))
            return std::chrono::steady_clock::now() - since;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Writes waiting for a disk whose every flush takes 2 s hold no HTTP thread: twenty of them at
// once, and reads are answered in their normal time meanwhile. A write costs the filer a few
// flushes, not a few per file, so one is confirmed well within the limit; twenty at once join
// one write of the queue and are all confirmed (200) within about two more flush times. A write
// the disk has not confirmed within the limit (a disk slower still) is answered as queued (503,
// Retry-After), never as lost (507), and reaches the disk afterwards.
TEST(RestSlowDisk, WritesWaitingForASlowDiskHoldUpNoReadAndReachTheDiskTogether) {
    SlowDiskService slow;
    ASSERT_TRUE(slow.Start());
    const uint16_t port = slow.port;
    const std::vector<std::string>& session = slow.session;
    const stdfs::path storage = slow.folder.Path() / "storage";
    const auto put = [&](const std::string& name) {
        return RawRequest(port, "PUT", "/api/info/custom_info", session, R"({"ApplicationName":")" + name + "\"}",
                          60s);
    };
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // A write on the fast disk is answered once the writer has nothing of the slow disk left.
    const auto settle = [&](const std::string& name) {
        slow.SetDelay(0);
        const HttpReply quick = put(name);
        EXPECT_EQ(quick.status, 200) << quick.raw;
    };

    slow.SetDelay(2000);
    // One write alone: confirmed after two flushes, about 4 s.
    const auto alone = std::chrono::steady_clock::now();
    const HttpReply single = put("alone on a slow disk");
    const auto confirmed = std::chrono::steady_clock::now() - alone;
    EXPECT_EQ(single.status, 200) << single.raw;
    EXPECT_GE(confirmed, 2s) << "the disk was not slow: the test shows nothing";
    const HttpReply readBack = RawRequest(port, "GET", "/api/info/custom_info", session);
    EXPECT_EQ(ApplicationName(readBack), "alone on a slow disk") << readBack.raw;
    settle("between");

    slow.SetDelay(2000);
    constexpr int kWrites = 20;
    std::vector<HttpReply> answers(kWrites);
    std::vector<int64_t> answerMs(kWrites);
    std::atomic<int> answered{0};
    std::vector<std::thread> writers;
    const auto burst = std::chrono::steady_clock::now();
    for (int i = 0; i < kWrites; ++i)
        writers.emplace_back([&, i] {
            answers[static_cast<size_t>(i)] = put("burst " + std::to_string(i));
            answerMs[static_cast<size_t>(i)] = ms(std::chrono::steady_clock::now() - burst);
            ++answered;
        });
    // Reads while the writes wait, until every write is answered.
    std::vector<int64_t> readMs;
    while (answered.load() < kWrites) {
        const auto asked = std::chrono::steady_clock::now();
        const HttpReply read = RawRequest(port, "GET", "/api/info", session, std::string(), 60s);
        readMs.push_back(ms(std::chrono::steady_clock::now() - asked));
        EXPECT_EQ(read.status, 200) << read.raw;
        if (answered.load() < kWrites)
            std::this_thread::sleep_for(50ms);
    }
    for (std::thread& writer : writers)
        writer.join();
    std::ostringstream shown;
    for (int64_t each : readMs)
        shown << " " << each;
    ASSERT_FALSE(readMs.empty());
    // Normally well under 100 ms; the bound leaves room for a busy machine, far below the
    // seconds a read waited while the writes held the threads.
    EXPECT_LT(*std::max_element(readMs.begin(), readMs.end()), 2000) << "reads took (ms):" << shown.str();
    for (const HttpReply& answer : answers)
        EXPECT_EQ(answer.status, 200) << answer.raw;
    const int64_t slowest = *std::max_element(answerMs.begin(), answerMs.end());

    // The value the service holds now is the last write of the burst, and the disk has it.
    const HttpReply read = RawRequest(port, "GET", "/api/info/custom_info", session);
    const std::string last = ApplicationName(read);
    ASSERT_EQ(last.rfind("burst ", 0), 0u) << read.raw;
    EXPECT_TRUE(WaitStoredOnDisk(storage, "\"" + last + "\"", burst, 120s)) << "the burst never reached the disk";
    RecordProperty("slowestReadMs", std::to_string(*std::max_element(readMs.begin(), readMs.end())));
    RecordProperty("aloneConfirmedMs", std::to_string(ms(confirmed)));
    RecordProperty("burstConfirmedMs", std::to_string(slowest));
    settle("after the burst");

    // Each flush 5 s: two of them outlast the limit; answered as queued, and on disk later.
    slow.SetDelay(5000);
    const auto lateAsked = std::chrono::steady_clock::now();
    const HttpReply late = put("late on a slower disk");
    EXPECT_EQ(late.status, 503) << late.raw;
    EXPECT_EQ(JsonBody(late).TryGet(L"Title", std::wstring()), L"Storage not confirmed") << late.raw;
    EXPECT_FALSE(late.Header("Retry-After").empty()) << late.raw;
    EXPECT_TRUE(WaitStoredOnDisk(storage, "late on a slower disk", lateAsked, 120s))
        << "the late write never reached the disk";

    slow.Stop();
}

// Logins waiting for a slow disk hold no HTTP thread: more of them than the server has threads
// (10), and meanwhile a read and a "/notify" upgrade are answered in their normal time. Each
// login gets its answer: a token, or 503 as its session was not confirmed in time or the ones
// before it used up its time (never a bare close or a 507: the disk was slow, not broken).
TEST(RestSlowDisk, LoginsWaitingForASlowDiskHoldUpNoReadAndNoUpgrade) {
    SlowDiskService slow;
    ASSERT_TRUE(slow.Start());
    const uint16_t port = slow.port;
    constexpr int kLogins = 14;
    constexpr auto kAnswerLimit = 180s;
    const std::string login = restinio_test_util::RequestText(
        port, "POST", "/api/identity/login", {"Content-Type: application/json"},
        R"({"Login":"admin","Password":"zamex","Fingerprint":"slow"})");

    slow.SetDelay(1500);
    std::vector<std::unique_ptr<restinio_test_util::SentRequest>> logins;
    for (int i = 0; i < kLogins; ++i)
        logins.push_back(std::make_unique<restinio_test_util::SentRequest>(port, login, kAnswerLimit));

    const auto timed = [](const std::function<HttpReply()>& ask, int64_t& ms) {
        const auto asked = std::chrono::steady_clock::now();
        HttpReply reply = ask();
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
        return reply;
    };
    int64_t readMs = 0, upgradeMs = 0;
    const HttpReply read = timed([&] { return RawRequest(port, "GET", "/api/version", {}, std::string(), 60s); }, readMs);
    std::vector<std::string> upgradeFields{"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    upgradeFields.insert(upgradeFields.end(), slow.session.begin(), slow.session.end());
    restinio_test_util::SentRequest upgrade(
        port, restinio_test_util::RequestText(port, "GET", "/notify", upgradeFields, std::string(), true), 60s);
    const HttpReply upgraded = timed([&] { return upgrade.Read(true); }, upgradeMs);
    // Normally a few milliseconds; the bound leaves room for a busy machine, far below the
    // seconds they waited while the logins held the threads.
    EXPECT_EQ(read.status, 200) << read.raw;
    EXPECT_LT(readMs, 1500) << "a read waited behind the logins";
    // The upgrade's session is the admin's one session, which a login confirmed meanwhile
    // replaces: either answer tells that the upgrade held no thread up.
    EXPECT_TRUE(upgraded.status == 101 || upgraded.status == 401) << upgraded.raw;
    EXPECT_LT(upgradeMs, 1500) << "an upgrade waited behind the logins";
    RecordProperty("readMs", std::to_string(readMs));
    RecordProperty("upgradeMs", std::to_string(upgradeMs));

    // With the disk fast again every login is answered.
    slow.SetDelay(0);
    int tokens = 0;
    for (const auto& sent : logins) {
        const HttpReply answer = sent->Read();
        EXPECT_TRUE(answer.status == 200 || answer.status == 503) << answer.raw;
        if (answer.status == 200) {
            EXPECT_NE(answer.body.find("JwtToken"), std::string::npos) << answer.raw;
            ++tokens;
        } else {
            // Not confirmed in time, or queued behind those that used up its time.
            const std::wstring title = JsonBody(answer).TryGet(L"Title", std::wstring());
            EXPECT_TRUE(title == L"Storage not confirmed" || title == L"Identity queue busy") << answer.raw;
            EXPECT_FALSE(answer.Header("Retry-After").empty()) << answer.raw;
        }
    }
    RecordProperty("loginsWithToken", std::to_string(tokens));
    // The last session stored is the one memory holds: a login now works and its pair admits.
    const std::vector<std::string> session = Login(port);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(RawRequest(port, "GET", "/api/info", session).status, 200);
    slow.Stop();
}

}  // namespace rest_crash_test
