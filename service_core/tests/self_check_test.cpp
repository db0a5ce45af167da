// Self-check reports and disk-space queries: the report documents over chosen connection states
// and fixture trees of /proc and /sys (through KARBIS_SYSTEM_ROOT), the probes' arithmetic with
// values, and the probes against this machine's own readings (Python's os.statvfs, free -b).

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

#include "DiskSpaceParameters.h"
#include "SelfCheckData.h"
#include "child_program.h"
#include "json/json_value.h"
#include "text/text_conv.h"
#include "web/HardwareCheck.h"

namespace self_check_test {

namespace stdfs = std::filesystem;
using Core::SelfState;
using MelvarDbServiceCommon::ServiceConnectState;
using Redundancy::ServicesControl;
using Server = MelvarDbServiceCommon::ServiceConnectionState::Server;

// The value comes back as serialized JSON, so a string member keeps its quotes: a total of Fail
// compares equal to the six characters "Fail" with quotes, and an empty object to {}.
std::string Text(const JSON::Value& value) { return value.GetStringUtf8(); }

// A folder standing in for the machine's root while it lives.
class FixtureRoot {
public:
    // mkdtemp overwrites the six X's in place, which is why the pattern is a mutable string passed
    // by data(). If it fails, _dir stays empty and the variable is set to an empty text.
    FixtureRoot() {
        std::string pattern = (stdfs::temp_directory_path() / "karbis-selfcheck-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            _dir = pattern;
        const char* old = std::getenv("KARBIS_SYSTEM_ROOT");
        // The old value is copied here because the pointer from getenv may no longer be valid once
        // setenv changes the same variable.
        if (old != nullptr)
            _old = old;
        ::setenv("KARBIS_SYSTEM_ROOT", _dir.c_str(), 1);
    }
    // Puts the variable back as it was, so that tests running later in the same process do not
    // read a deleted tree. The error_code form of remove_all reports a failure without throwing
    // out of the destructor.
    ~FixtureRoot() {
        if (_old)
            ::setenv("KARBIS_SYSTEM_ROOT", _old->c_str(), 1);
        else
            ::unsetenv("KARBIS_SYSTEM_ROOT");
        std::error_code ec;
        stdfs::remove_all(_dir, ec);
    }
    // Paths are given as on the real machine, with a leading slash. substr(1) drops it, because
    // joining _dir with an absolute path would discard _dir and address the real /proc or /sys.
    // The temporary stream closes at the end of its statement, so the content is on file before a
    // probe reads it, and an existing file is replaced.
    void Write(const std::string& path, const std::string& content) const {
        stdfs::create_directories((_dir / path.substr(1)).parent_path());
        std::ofstream(_dir / path.substr(1)) << content;
    }
    // Removing a file that is not there is no error, so a case can ask for its absence whether or
    // not an earlier case wrote it.
    void Remove(const std::string& path) const { stdfs::remove(_dir / path.substr(1)); }
    const stdfs::path& Dir() const { return _dir; }

private:
    stdfs::path _dir;
    // Empty means the variable was not set at all, which the destructor must tell apart from a
    // variable set to an empty text.
    std::optional<std::string> _old;
};

// A fully connected server; db and control are the parts that the tests vary. With db true on one
// server the base report totals Ok even while the other server is Undefined.
Server Connected(bool db, ServicesControl control = ServicesControl::Active) {
    Server s;
    s.LinkActive = true;
    s.Connect = ServiceConnectState::Connected;
    s.DB = db;
    s.Redund = control;
    return s;
}

TEST(SelfCheckData, BaseReportFollowsTheConnectionState) {
    Server connecting;
    connecting.LinkActive = true;
    connecting.Connect = ServiceConnectState::Connecting;
    struct Case {
        const char* name;
        Server a, b;
        // The whole document is compared as text, so the order of the members and the spacing
        // count as well as the values.
        std::string expected;
    } cases[] = {
        {"nothing connected", {}, {},
         R"({"ATotalCheckState":"Fail","ConnectionState":{"ServerA":{"ConnectState":"Undefined","DbConnected":"Undefined","RedundancyState":"Undefined"},"ServerB":{"ConnectState":"Undefined","DbConnected":"Undefined","RedundancyState":"Undefined"}}})"},
        {"A connecting", connecting, {},
         R"({"ATotalCheckState":"Fail","ConnectionState":{"ServerA":{"ConnectState":"Fail","DbConnected":"Undefined","RedundancyState":"Undefined"},"ServerB":{"ConnectState":"Undefined","DbConnected":"Undefined","RedundancyState":"Undefined"}}})"},
        {"A active with its database", Connected(true), {},
         R"({"ATotalCheckState":"Ok","ConnectionState":{"ServerA":{"ConnectState":"Ok","DbConnected":"Ok","RedundancyState":"Active"},"ServerB":{"ConnectState":"Undefined","DbConnected":"Undefined","RedundancyState":"Undefined"}}})"},
        {"both connected without a database", Connected(false, ServicesControl::Standby), Connected(false),
         R"({"ATotalCheckState":"Fail","ConnectionState":{"ServerA":{"ConnectState":"Ok","DbConnected":"Fail","RedundancyState":"Standby"},"ServerB":{"ConnectState":"Ok","DbConnected":"Fail","RedundancyState":"Active"}}})"},
    };
    for (const Case& c : cases) {
        // Each case needs its own report object, because the total is kept in the object from one
        // GetToJson to the next.
        Core::SelfCheckData report(nullptr);
        report.ConnectionState.A = c.a;
        report.ConnectionState.B = c.b;
        JSON::Value json;
        report.GetToJson(json);
        EXPECT_EQ(Text(json), c.expected) << c.name;
    }
}

// Overrides nothing, so the base class's own methods run; the reports then carry empty objects for
// these states.
class EmptyObtainer : public Core::ISelfCheckDataObtainer {};

// Fills two of the states and leaves the others to the base class, so one report shows both filled
// members and an empty MpxState.
class FillingObtainer : public Core::ISelfCheckDataObtainer {
public:
    void GetPlayerState(JSON::Value& v) const override { v[L"State"] = L"Playing"; }
    void GetSilenceState(JSON::Value& v) const override { v[L"Silent"] = false; }
};

TEST(SelfCheckData, PlayerLoggerAndDatabaseVariants) {
    EmptyObtainer empty;
    // Server A is connected with its database, so the connection does not pull the total down and
    // the outcome depends on the service-state text and the obtainer.
    auto player = [&](Core::ISelfCheckDataObtainer* obtainer, std::optional<std::wstring> text) {
        Core::PlayerSelfCheckData report(obtainer);
        report.ConnectionState.A = Connected(true);
        report.ServiceStateText = std::move(text);
        JSON::Value json;
        report.GetToJson(json);
        return json;
    };
    // With a text the disk state is Fail and so is the total, although the connection is good.
    // Without one the disk state is Ok and the time reads Undefined.
    const JSON::Value withText = player(nullptr, L"2026-12-01 03:00");
    EXPECT_EQ(Text(withText[L"ServiceState"]), R"({"DiskSpaceState":"Fail","LastCleanupDiskTime":"2026-12-01 03:00"})");
    EXPECT_EQ(Text(withText[L"ATotalCheckState"]), R"("Fail")");
    // Find gives a null pointer for a missing member. A null obtainer leaves these members out
    // entirely, while an obtainer that writes nothing still yields {} below.
    EXPECT_EQ(withText.Find(L"PlayerState"), nullptr);
    EXPECT_EQ(withText.Find(L"ScheduleState"), nullptr);
    const JSON::Value without = player(&empty, std::nullopt);
    EXPECT_EQ(Text(without[L"ServiceState"]), R"({"DiskSpaceState":"Ok","LastCleanupDiskTime":"Undefined"})");
    EXPECT_EQ(Text(without[L"ATotalCheckState"]), R"("Ok")");
    EXPECT_EQ(Text(without[L"PlayerState"]), "{}");
    EXPECT_EQ(Text(without[L"ScheduleState"]), "{}");

    // The logger report leaves the disk state out on the QM100 hardware.
    for (bool qm100 : {false, true}) {
        // The switch is static and outlives the report, so it is set before each logger report and
        // put back to false after the loop for the tests that follow.
        Core::HardwareCheck::SetQM100HardwareForTests(qm100);
        Core::LoggerSelfCheckData logger(&empty);
        logger.ConnectionState.A = Connected(true);
        logger.ServiceStateText = L"t";
        JSON::Value json;
        logger.GetToJson(json);
        EXPECT_EQ(Text(json[L"ServiceState"]),
                  qm100 ? R"({"LastCleanupDiskTime":"t"})" : R"({"DiskSpaceState":"Fail","LastCleanupDiskTime":"t"})");
        // Where the disk state is left out, the text no longer costs the total: the same input
        // gives Ok on QM100 and Fail elsewhere.
        EXPECT_EQ(Text(json[L"ATotalCheckState"]), qm100 ? R"("Ok")" : R"("Fail")");
        EXPECT_EQ(json.Find(L"PlayerState"), nullptr);
    }
    Core::HardwareCheck::SetQM100HardwareForTests(false);

    Core::DbServiceSelfCheckData db;
    db.DbConnected = true;
    db.DbVersion = 42;
    JSON::Value dbJson;
    db.GetToJson(dbJson);
    EXPECT_EQ(Text(dbJson), R"({"ATotalCheckState":"Ok","DBState":{"DbConnected":"Ok","DbVersion":42}})");
    db.DbConnected = false;
    // A new value, because a reused one could still hold the first report's DbVersion. The object
    // itself still has 42, but the report omits the version while the database is not connected.
    JSON::Value dbDown;
    db.GetToJson(dbDown);
    EXPECT_EQ(Text(dbDown), R"({"ATotalCheckState":"Fail","DBState":{"DbConnected":"Fail"}})");

    // A second report from the same object starts from the total the first one left.
    Core::SelfCheckData base(nullptr);
    base.ConnectionState.A = Connected(true);
    JSON::Value first;
    base.GetToJson(first);
    // Back to a default server, the state that gives Fail in a new report (the "nothing connected"
    // case). Here the total stays Ok, carried over from the first call.
    base.ConnectionState.A = {};
    JSON::Value second;
    base.GetToJson(second);
    EXPECT_EQ(Text(second[L"ATotalCheckState"]), R"("Ok")");
}

TEST(SelfCheckData, Qm100ReportOverFixtureTrees) {
    FixtureRoot root;
    // Both CPU samples read these same counters, so their difference is zero and the load comes
    // out as 0.0.
    root.Write("/proc/stat", "cpu  100 0 50 1000 10 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    root.Write("/proc/mounts", "/dev/vda / ext4 rw 0 0\n");
    FillingObtainer obtainer;
    struct Case {
        const char* name;
        // The file holds thousandths of a degree: 109900 becomes 109.9, just under the limit, and
        // 110000 becomes 110.0, which already counts as overheating.
        const char* cpuTemp;   // null: no file
        // Load is total minus MemAvailable, over total: 1000 and 500 give 50.0, 1000 and 100 give
        // 90.0. MemFree is not used; 5 of 1000 kB in the first case would otherwise give 99.5.
        const char* meminfo;   // null: no file
        const char* cpuTempValue;
        const char* cpuTempState;
        const char* ramValue;
        const char* ramState;
        // The total of the second report below, made without a service-state text. Overheating and
        // HighLoading turn it to Fail, while an Undefined reading leaves it Ok.
        const char* total;
    } cases[] = {
        {"all fine", "109900\n", "MemTotal: 1000 kB\nMemFree: 5 kB\nMemAvailable: 500 kB\n", "109.9", "Ok", "50.0",
         "Ok", "Ok"},
        {"overheating", "110000\n", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n", "110.0", "Overheating", "50.0", "Ok",
         "Fail"},
        {"no thermal file", nullptr, "MemTotal: 1000 kB\nMemAvailable: 500 kB\n", "-1.0", "Undefined", "50.0", "Ok",
         "Ok"},
        {"memory at its limit", "40000", "MemTotal: 1000 kB\nMemAvailable: 100 kB\n", "40.0", "Ok", "90.0",
         "HighLoading", "Fail"},
        {"no meminfo", "40000", nullptr, "40.0", "Ok", "0.0", "Undefined", "Ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one tree, so a case without a file has to remove it, or the file of the
        // case before would be read.
        if (c.cpuTemp)
            root.Write("/sys/class/thermal/thermal_zone0/temp", c.cpuTemp);
        else
            root.Remove("/sys/class/thermal/thermal_zone0/temp");
        if (c.meminfo)
            root.Write("/proc/meminfo", c.meminfo);
        else
            root.Remove("/proc/meminfo");
        Core::Qm100SelfCheckData report(&obtainer);
        report.ConnectionState.A = Connected(true);
        report.ServiceStateText = L"last clean-up";
        JSON::Value json;
        json[L"Kept"] = 1;  // members the report does not write stay
        report.GetToJson(json);
        // The service-state text clears the total in the player step: every case ends "Fail".
        EXPECT_EQ(Text(json[L"ATotalCheckState"]), R"("Fail")");
        EXPECT_EQ(Text(json[L"ServiceState"]), R"({"LastCleanupDiskTime":"last clean-up"})");
        EXPECT_EQ(Text(json[L"PlayerState"]), R"({"State":"Playing"})");
        EXPECT_EQ(Text(json[L"SilenceState"]), R"({"Silent":false})");
        EXPECT_EQ(Text(json[L"MpxState"]), "{}");
        const JSON::Value& p = json[L"Qm100Params"];
        EXPECT_EQ(p.TryGet(L"CpuLoad", std::wstring()), L"0.0");  // a fixture's counters do not move
        EXPECT_EQ(p.TryGet(L"CpuLoadState", std::wstring()), L"Ok");
        EXPECT_EQ(text::UTF16_UTF8(p.TryGet(L"CpuTemp", std::wstring())), c.cpuTempValue);
        EXPECT_EQ(text::UTF16_UTF8(p.TryGet(L"CpuTempState", std::wstring())), c.cpuTempState);
        // -1.0 is the value for a reading that could not be had, and it maps to Undefined rather
        // than to a low temperature.
        EXPECT_EQ(p.TryGet(L"GpuTemp", std::wstring()), L"-1.0");
        EXPECT_EQ(p.TryGet(L"GpuTempState", std::wstring()), L"Undefined");
        EXPECT_EQ(text::UTF16_UTF8(p.TryGet(L"RamLoad", std::wstring())), c.ramValue);
        EXPECT_EQ(text::UTF16_UTF8(p.TryGet(L"RamLoadState", std::wstring())), c.ramState);
        // None of the fixtures lists any swap, and the state is Ok, not Undefined: no swap counts
        // as 0 % used.
        EXPECT_EQ(p.TryGet(L"SwapLoadState", std::wstring()), L"Ok");
        EXPECT_EQ(p.TryGet(L"SsdLoad", std::wstring()), L"-1.0");  // "/dev/sda1" is not mounted
        EXPECT_EQ(p.TryGet(L"SsdLoadState", std::wstring()), L"Undefined");
        EXPECT_EQ(p.TryGet(L"SystemStorageLoadState", std::wstring()), L"Undefined");
        EXPECT_EQ(json.TryGet(L"Kept", 0), 1);

        // Without the service-state text the limits alone decide the total.
        Core::Qm100SelfCheckData fresh(&obtainer);
        fresh.ConnectionState.A = Connected(true);
        JSON::Value clean;
        fresh.GetToJson(clean);
        EXPECT_EQ("\"" + std::string(c.total) + "\"", Text(clean[L"ATotalCheckState"]));
    }

    // The total only ever goes from true to false.
    Core::Qm100SelfCheckData report(nullptr);
    report.SetTotalCheckState(true);
    JSON::Value json;
    report.GetToJson(json);
    EXPECT_EQ(Text(json[L"ATotalCheckState"]), R"("Fail")");
}

TEST(SelfCheckProbes, ArithmeticAndStateRules) {
    const Core::CPUData a{100, 0, 50, 1000, 10, 0, 0, 0, 7, 7};
    Core::CPUData b = a;
    // Equal samples have a total difference of zero; the result is 0.0, not the NaN that a plain
    // 0/0 would give.
    EXPECT_EQ(Core::CalculateCPUUsage(a, b), 0.0f);
    b.user += 30;
    b.system += 20;
    b.idle += 140;
    b.iowait += 10;
    b.guest += 1000;  // guests are inside user time already
    // Busy time grew by 30 + 20 = 50 and idle time by 140 + 10 = 150, as waiting for I/O counts as
    // idle: 50 of 200 is 25 %. Adding the guest time again would give 1050 of 1200, or 87.5 %.
    EXPECT_FLOAT_EQ(Core::CalculateCPUUsage(a, b), 25.0f);

    EXPECT_EQ(Core::FloatFormat(12.34f), L"12.3");
    EXPECT_EQ(Core::FloatFormat(99.96f), L"100.0");
    EXPECT_EQ(Core::FloatFormat(-1.0f), L"-1.0");
    // A total of zero is an unknown reading (-1) for memory and for a partition, but 0 % for swap.
    EXPECT_EQ(Core::MemUsagePercent(0, 0), -1.0f);
    EXPECT_FLOAT_EQ(Core::MemUsagePercent(1000, 100), 90.0f);
    EXPECT_EQ(Core::SwapUsagePercent(0, 0), 0.0f);
    // 1 GiB in total with 768 MiB free leaves 256 MiB used, a quarter. The second argument of all
    // three usage functions is the free or available part, not the used one.
    EXPECT_FLOAT_EQ(Core::SwapUsagePercent(1ull << 30, 768ull << 20), 25.0f);
    EXPECT_EQ(Core::PartitionUsagePercent(0, 0), -1.0f);
    EXPECT_FLOAT_EQ(Core::PartitionUsagePercent(200, 150), 25.0f);
    EXPECT_FLOAT_EQ(Core::TemperatureFromText("45000\n"), 45.0f);
    EXPECT_EQ(Core::TemperatureFromText("hot"), -1.0f);
    // Too large for a float, whose largest value is about 3.4e38; the answer is the same -1 as for
    // text that is no number, not infinity.
    EXPECT_EQ(Core::TemperatureFromText("1e99"), -1.0f);

    // NaN fails every ordered comparison, so its two rows pin the branch a value falls to when no
    // limit test holds: a NaN load ends as HighLoading or Overload, not as Ok.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Rule {
        SelfState (*rule)(float);
        // The temperature and usage limits belong to the bad state: 110.0 and 90.0 are over, 109.9
        // and 89.9 are not. A CPU load of 100 is still Ok.
        float value;
        SelfState expected;
    } rules[] = {
        {Core::CpuLoadSelfState, 100.0f, SelfState::Ok},          {Core::CpuLoadSelfState, 300.0f, SelfState::Overload},
        {Core::TemperatureSelfState, 109.9f, SelfState::Ok},       {Core::TemperatureSelfState, 110.0f, SelfState::Overheating},
        {Core::TemperatureSelfState, -1.0f, SelfState::Undefined}, {Core::UsageSelfState, 90.0f, SelfState::HighLoading},
        {Core::UsageSelfState, 89.9f, SelfState::Ok},              {Core::UsageSelfState, -1.0f, SelfState::Undefined},
        {Core::UsageSelfState, nan, SelfState::HighLoading},       {Core::CpuLoadSelfState, nan, SelfState::Overload},
    };
    for (const Rule& r : rules)
        EXPECT_EQ(r.rule(r.value), r.expected) << r.value;
    EXPECT_EQ(Core::SelfStateTypeToStr(SelfState::HighLoading), L"HighLoading");
    // A number without a named state gives an empty text instead of an exception.
    EXPECT_EQ(Core::SelfStateTypeToStr(static_cast<SelfState>(9)), L"");
}

TEST(DiskSpaceParameters, RecordAndMountTable) {
    Core::DiskSpaceParameters p;
    p.FreeSpaceAvailable = 500;
    p.DiskAnalyzeName = L"/dev/sda1";
    JSON::Value written;
    p.GetToJson(written);
    // The writer escapes each slash as \/, which JSON allows; a reader gets the plain device path
    // back.
    EXPECT_EQ(Text(written), R"({"DiskAnalyzeName":"\/dev\/sda1","FreeSpaceAvailable":500})");
    Core::DiskSpaceParameters q;
    q.FreeSpaceAvailable = 7;
    JSON::Value only;
    only[L"DiskAnalyzeName"] = L"/dev/sdb1";
    only[L"FreeSpaceAvailable"] = L"many";  // of the wrong type: kept
    // The call succeeds although one member has the wrong type: the good member is taken and the
    // other field keeps its 7, so true does not mean that both fields were set.
    EXPECT_TRUE(q.SetFromJson(only));
    EXPECT_EQ(q.FreeSpaceAvailable, 7u);
    EXPECT_EQ(q.DiskAnalyzeName, L"/dev/sdb1");
    Core::DiskSpaceParameters upper = p;
    upper.DiskAnalyzeName = L"/dev/SDA1";
    // Device names differ by case, as paths do on Linux.
    EXPECT_NE(p, upper);
    EXPECT_EQ(p, Core::DiskSpaceParameters(p));
    EXPECT_EQ(Core::ImageHelper::GetImageVersion(), L"");

    FixtureRoot root;
    root.Write("/proc/mounts", "/dev/sda1 /media/first ext4 rw 0 0\n/dev/sda1 /media/second ext4 rw 0 0\n"
                               "/dev/sdb1 /data ext4 rw 0 0\n");
    // The device is mounted twice; the first line of the table wins.
    EXPECT_EQ(Core::DiskSpaceParameters::FindMountPoint("/dev/sda1"), "/media/first");
    EXPECT_EQ(Core::DiskSpaceParameters::FindMountPoint("/dev/sdb"), "");  // a prefix is no match
    EXPECT_EQ(Core::DiskSpaceParameters::FindMountPoint("/dev/sdc1"), "");
    root.Remove("/proc/mounts");
    // A missing mount table gives the same empty answer as a device that is not mounted, so
    // callers cannot tell the two apart.
    EXPECT_EQ(Core::DiskSpaceParameters::FindMountPoint("/dev/sda1"), "");
}

// Runs Python on a one-line program and gives its number.
double PythonNumber(const std::string& program) {
    // The program stands between single quotes for the shell, so it must not contain one itself;
    // the callers write their Python strings with double quotes.
    const karbis_test::CommandResult result = karbis_test::RunCapturing("/usr/bin/python3 -c '" + program + "'");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return std::strtod(result.output.c_str(), nullptr);
}

// No FixtureRoot is made here, so the probes are not pointed at a fixture tree.
TEST(SelfCheckProbes, AgreeWithThisMachinesOwnTools) {
    // The device and mount point of the folder the tests run in, from the real mount table.
    const std::string folder = stdfs::temp_directory_path().string();
    const karbis_test::CommandResult source = karbis_test::RunCapturing("findmnt -n -o SOURCE --target '" + folder + "'");
    std::string device = source.output.substr(0, source.output.find('\n'));
    // The name from findmnt need not match the table: for a btrfs subvolume it has the subvolume
    // in brackets after the device. Skipping leaves the whole test, so the memory, swap and CPU
    // checks below do not run either.
    if (source.exitCode != 0 || device.empty() || Core::DiskSpaceParameters::FindMountPoint(device).empty())
        GTEST_SKIP() << "the folder's device is not in the mount table: " << source.output;
    // Python is asked about the mount point that the probes' own lookup finds for the device, so
    // that both sides measure the same file system.
    const std::string mountPoint = Core::DiskSpaceParameters::FindMountPoint(device);

    // Other processes write to the disk meanwhile (linkers on a busy machine: hundreds of MiB in
    // a second), so our reading must lie near the range of two of the tool's. 256 MiB still tells
    // all free blocks from those free to unprivileged users (the reserved 5 % of a disk) and from
    // a wrong unit.
    const std::string freeProgram = "import os; s = os.statvfs(\"" + mountPoint + "\"); print(s.f_bfree * s.f_frsize)";
    const std::string useProgram = "import os; s = os.statvfs(\"" + mountPoint +
                                   "\"); print((s.f_blocks - s.f_bfree) * 100.0 / s.f_blocks)";
    const double freeBefore = PythonNumber(freeProgram);
    const double useBefore = PythonNumber(useProgram);
    const double free = static_cast<double>(Core::DiskSpaceParameters::GetDiskFreeSpaceValue(text::UTF8_UTF16(device)));
    const double use = Core::GetPartitionUsagePercent(device);
    const double freeAfter = PythonNumber(freeProgram);
    const double useAfter = PythonNumber(useProgram);
    const double slack = 256.0 * 1024 * 1024;
    EXPECT_GE(free, std::min(freeBefore, freeAfter) - slack);
    EXPECT_LE(free, std::max(freeBefore, freeAfter) + slack);
    // Half a percentage point plays the part of the slack in bytes: on a 100 GiB disk it is 512
    // MiB.
    EXPECT_GE(use, std::min(useBefore, useAfter) - 0.5);
    EXPECT_LE(use, std::max(useBefore, useAfter) + 0.5);

    // Written out rather than with EXPECT_THROW because the message is checked too: it must name
    // the device. An exception of another type is not caught here and fails the test.
    try {
        (void)Core::DiskSpaceParameters::GetDiskFreeSpaceValue(std::string("/dev/no-such-disk"));
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/no-such-disk"), std::string::npos) << e.what();
    }

    // Memory and swap against free -b (used is total minus available, swap used of total), read
    // before and after ours: other processes allocate meanwhile.
    auto freeReadings = [] {
        const karbis_test::CommandResult out = karbis_test::RunCapturing("free -b");
        EXPECT_EQ(out.exitCode, 0) << out.output;
        std::istringstream lines(out.output);
        std::string line;
        // -1 stands for a line that was not found. If both readings lack it, the upper bound below
        // becomes 0, so a missing line does not pass unnoticed against a real load.
        std::pair<double, double> use{-1, -1};
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string label;
            double total = 0, used = 0, unused = 0, shared = 0, cache = 0, available = 0;
            // The Swap line has just these three numbers, so the other three columns are read only
            // once the label is Mem. On the heading line the reads fail, and its first word
            // matches neither label.
            words >> label >> total >> used >> unused;
            if (label == "Mem:" && words >> shared >> cache >> available && total > 0)
                use.first = (total - available) * 100.0 / total;
            // A machine without swap counts as 0 %, the same rule as SwapUsagePercent(0, 0), and
            // the division by zero is avoided.
            if (label == "Swap:")
                use.second = total > 0 ? used * 100.0 / total : 0.0;
        }
        return use;
    };
    const auto before = freeReadings();
    const double mem = Core::GetMemUsagePercent();
    const double swap = Core::GetSwapUsagePercent();
    const auto after = freeReadings();
    EXPECT_GE(mem, std::min(before.first, after.first) - 1.0);
    EXPECT_LE(mem, std::max(before.first, after.first) + 1.0);
    EXPECT_GE(swap, std::min(before.second, after.second) - 1.0);
    EXPECT_LE(swap, std::max(before.second, after.second) + 1.0);
    // The load changes from moment to moment, so there is no tool reading to hold it against; only
    // its range is checked.
    const float load = Core::GetCPUUsage();
    EXPECT_GE(load, 0.0f);
    EXPECT_LE(load, 100.0f);
}

}  // namespace self_check_test
