/*
 * Builds the self-check reports as JSON and takes the machine readings shown in the QM100 one. The
 * base report fills the connection section and raises the shared flag _total; the player, logger
 * and QM100 reports run their parent's report first, add their sections, may lower the flag, and
 * write the total again over the earlier value. The database service report stands apart and sets
 * the flag from its own connection alone. Among the probes, reading a system source is kept apart
 * from the arithmetic and from the rating as a SelfState, and a negative reading stands for a
 * failed probe.
 */
#include "SelfCheckData.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "DiskSpaceParameters.h"
#include "SystemRoot.h"
#include "json/json_value.h"
#include "redundancy/OstrandServerRedundancyTypes.h"
#include "web/HardwareCheck.h"

namespace Core {

// Built from the same list that declares the enumerators, so a state added there gets its name
// here too. These names are written into the reports, so renaming a state changes the JSON.
const cmn::EnumConvert SELF_STATE_TYPE_CONV(CMN_ENUM_NAMES(CORE_SELF_STATE_LIST));

const std::wstring& SelfStateTypeToStr(SelfState state) { return SELF_STATE_TYPE_CONV.ToName(state); }

namespace self_check_detail {

const std::wstring& Name(SelfState state) { return SelfStateTypeToStr(state); }

const std::wstring& OkOrFail(bool ok) { return Name(ok ? SelfState::Ok : SelfState::Fail); }

// Creates the member as an empty object and lets the obtainer fill it.
void Obtain(JSON::Value& json, const wchar_t* key, const ISelfCheckDataObtainer& obtainer,
            void (ISelfCheckDataObtainer::*getter)(JSON::Value&) const) {
    // A pointer to a virtual member function still calls the derived class's override, so one
    // helper serves the different getters.
    JSON::Value& member = json[key];
    member.SetTypeObject();
    (obtainer.*getter)(member);
}

}  // namespace self_check_detail

using namespace self_check_detail;

// ---- reports

void SelfCheckData::_WriteTotal(JSON::Value& json) const { json[L"ATotalCheckState"] = OkOrFail(_total); }

void SelfCheckData::GetToJson(JSON::Value& json) const {
    JSON::Value& connection = json[L"ConnectionState"];
    const std::pair<const wchar_t*, const MelvarDbServiceCommon::ServiceConnectionState::Server*> servers[] = {
        {L"ServerA", &ConnectionState.A}, {L"ServerB", &ConnectionState.B}};
    for (const auto& [key, server] : servers) {
        JSON::Value s;
        if (server->Connect == MelvarDbServiceCommon::ServiceConnectState::Connected) {
            s[L"ConnectState"] = Name(SelfState::Ok);
            s[L"DbConnected"] = OkOrFail(server->DB);
            s[L"RedundancyState"] = Redundancy::ServicesControl2Str(server->Redund);
            // One good server is enough. If A is connected without its database and B with it, B
            // raises the total; if A has already raised it, B cannot lower it.
            if (!_total)
                _total = server->DB;
        } else {
            // An active link without a service connection is a failure, while no link at all is
            // Undefined. Neither touches the total, so with both servers unconnected a fresh
            // report ends as Fail.
            s[L"ConnectState"] = Name(server->LinkActive ? SelfState::Fail : SelfState::Undefined);
            s[L"DbConnected"] = Name(SelfState::Undefined);
            s[L"RedundancyState"] = Name(SelfState::Undefined);
        }
        connection[key] = std::move(s);
    }
    _WriteTotal(json);
}

void DbServiceSelfCheckData::GetToJson(JSON::Value& json) const {
    JSON::Value& state = json[L"DBState"];
    state[L"DbConnected"] = OkOrFail(DbConnected);
    if (DbConnected)
        state[L"DbVersion"] = DbVersion;
    // Assigned outright rather than only lowered, so a repeated call does not depend on the total
    // left by the one before.
    _total = DbConnected;
    _WriteTotal(json);
}

void PlayerSelfCheckData::GetToJson(JSON::Value& json) const {
    // Must run before the disk check: the base report can raise the total, and would undo a
    // failure recorded earlier.
    SelfCheckData::GetToJson(json);
    JSON::Value& service = json[L"ServiceState"];
    // The presence of the text alone decides, not its content: even an empty string is reported as
    // a disk failure and clears the total.
    if (ServiceStateText) {
        service[L"LastCleanupDiskTime"] = *ServiceStateText;
        service[L"DiskSpaceState"] = Name(SelfState::Fail);
        _total = false;
    } else {
        service[L"LastCleanupDiskTime"] = Name(SelfState::Undefined);
        service[L"DiskSpaceState"] = Name(SelfState::Ok);
    }
    // Without an obtainer these members are left out of the report altogether. What the getters
    // write is not read back, so it does not affect the total.
    if (_obtainer != nullptr) {
        Obtain(json, L"PlayerState", *_obtainer, &ISelfCheckDataObtainer::GetPlayerState);
        Obtain(json, L"ScheduleState", *_obtainer, &ISelfCheckDataObtainer::GetScheduleState);
    }
    _WriteTotal(json);
}

void LoggerSelfCheckData::GetToJson(JSON::Value& json) const {
    SelfCheckData::GetToJson(json);
    const bool qm100 = HardwareCheck::IsQM100Hardware();
    JSON::Value& service = json[L"ServiceState"];
    service[L"LastCleanupDiskTime"] = ServiceStateText ? *ServiceStateText : Name(SelfState::Undefined);
    // On QM100 hardware the report has no "DiskSpaceState", and a stored text does not lower the
    // total.
    if (!qm100) {
        service[L"DiskSpaceState"] = Name(ServiceStateText ? SelfState::Fail : SelfState::Ok);
        if (ServiceStateText)
            _total = false;
    }
    _WriteTotal(json);
}

void Qm100SelfCheckData::SetTotalCheckState(bool ok) const {
    if (_total && !ok)
        _total = false;
}

void Qm100SelfCheckData::GetToJson(JSON::Value& json) const {
    PlayerSelfCheckData::GetToJson(json);
    JSON::Value& service = json[L"ServiceState"];
    // Drops the "DiskSpaceState" that the player report has just written; the clean-up time is
    // then put back. A total that the player report cleared because of the text stays cleared.
    service.Clear();
    service[L"LastCleanupDiskTime"] = ServiceStateText ? *ServiceStateText : Name(SelfState::Undefined);
    if (_obtainer != nullptr) {
        Obtain(json, L"SilenceState", *_obtainer, &ISelfCheckDataObtainer::GetSilenceState);
        Obtain(json, L"FmTunerState", *_obtainer, &ISelfCheckDataObtainer::GetFmTunerState);
        Obtain(json, L"AudioProcState", *_obtainer, &ISelfCheckDataObtainer::GetAudioProcState);
        Obtain(json, L"MpxState", *_obtainer, &ISelfCheckDataObtainer::GetMpxState);
    }

    JSON::Value& params = json[L"Qm100Params"];
    // Undefined and Ok leave the total; every limit state clears it.
    auto put = [&](const wchar_t* valueKey, const wchar_t* stateKey, std::wstring value, SelfState state) {
        params[valueKey] = std::move(value);
        params[stateKey] = Name(state);
        SetTotalCheckState(state == SelfState::Ok || state == SelfState::Undefined);
    };
    const float load = GetCPUUsage();
    put(L"CpuLoad", L"CpuLoadState", FloatFormat(load), CpuLoadSelfState(load));
    const float cpuTemp = GetCpuTemp();
    put(L"CpuTemp", L"CpuTempState", FloatFormat(cpuTemp), TemperatureSelfState(cpuTemp));
    const float gpuTemp = GetGpuTemp();
    put(L"GpuTemp", L"GpuTempState", FloatFormat(gpuTemp), TemperatureSelfState(gpuTemp));
    const float ram = GetMemUsagePercent();
    // A failed memory reading is shown as "0.0" with the state Undefined, whereas a failed
    // temperature or storage reading appears as "-1.0".
    put(L"RamLoad", L"RamLoadState", ram < 0.0f ? std::wstring(L"0.0") : FloatFormat(ram), UsageSelfState(ram));
    // Swap use is shown for information: its state is fixed at Ok, so it never lowers the total.
    put(L"SwapLoad", L"SwapLoadState", FloatFormat(GetSwapUsagePercent()), SelfState::Ok);
    const float system = GetPartitionUsagePercent("/dev/mmcblk1p1");
    put(L"SystemStorageLoad", L"SystemStorageLoadState", FloatFormat(system), UsageSelfState(system));
    const float ssd = GetPartitionUsagePercent("/dev/sda1");
    put(L"SsdLoad", L"SsdLoadState", FloatFormat(ssd), UsageSelfState(ssd));
    // Replaces the total written by the player report, which did not yet know the limits checked
    // above.
    _WriteTotal(json);
}

// ---- probes

CPUData ReadCPUStatistics() {
    CPUData data;
    std::ifstream stat(SystemPath("/proc/stat"));
    std::string line;
    if (!std::getline(stat, line))
        return data;
    unsigned long long v[10] = {};
    // The blank in the format matches any run of spaces after "cpu". All ten counters are
    // required; with fewer, the sample stays all zero.
    if (std::sscanf(line.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) != 10)
        return data;
    data = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
    return data;
}

// Takes the share of busy ticks among all ticks between the samples. From busy 100 and idle 900 to
// busy 130 and idle 970, 100 ticks passed, 30 of them busy, which gives 30.0. The differences are
// unsigned, so the samples must be given in time order.
float CalculateCPUUsage(const CPUData& earlier, const CPUData& later) {
    // The guest counters are left out because Linux already includes them in user and nice; adding
    // them would count that time twice.
    auto busy = [](const CPUData& d) { return d.user + d.nice + d.system + d.irq + d.softirq + d.steal; };
    auto idle = [](const CPUData& d) { return d.idle + d.iowait; };
    const uint64_t totalDiff = (busy(later) + idle(later)) - (busy(earlier) + idle(earlier));
    if (totalDiff == 0)
        return 0.0f;
    return static_cast<float>(busy(later) - busy(earlier)) * 100.0f / static_cast<float>(totalDiff);
}

float GetCPUUsage() {
    const CPUData first = ReadCPUStatistics();
    timespec rest{0, 500000000};
    // When a signal interrupts the sleep, nanosleep stores the remaining time in `rest`, so the
    // loop goes on for what is left of the half second instead of starting again.
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    // If neither sample can be read, both are zero, no tick seems to have passed, and the result
    // is 0.
    return CalculateCPUUsage(first, ReadCPUStatistics());
}

// With 8000000 kB in total and 2000000 kB available the result is 75.0. A zero total means that
// nothing was read and gives the negative value that UsageSelfState rates as Undefined. The
// available amount must not exceed the total, as the subtraction is unsigned.
float MemUsagePercent(uint64_t totalKb, uint64_t availableKb) {
    if (totalKb == 0)
        return -1.0f;
    return static_cast<float>(totalKb - availableKb) / static_cast<float>(totalKb) * 100.0f;
}

float GetMemUsagePercent() {
    FILE* file = std::fopen(SystemPath("/proc/meminfo").c_str(), "r");
    if (file == nullptr) {
        std::perror("fopen");
        return -1.0f;
    }
    unsigned long total = 0;
    unsigned long free = 0;
    unsigned long available = 0;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::sscanf(line, "MemTotal: %lu kB", &total) == 1 || std::sscanf(line, "MemFree: %lu kB", &free) == 1)
            continue;
        // Reading can stop here because the kernel prints MemTotal before MemAvailable.
        if (std::sscanf(line, "MemAvailable: %lu kB", &available) == 1)
            break;
    }
    std::fclose(file);
    return MemUsagePercent(total, available);
}

float SwapUsagePercent(uint64_t total, uint64_t free) {
    // No swap is a normal setup, not a failed probe, so this gives 0 where the memory and
    // partition versions give -1.
    if (total == 0)
        return 0.0f;
    return static_cast<float>(total - free) / static_cast<float>(total) * 100.0f;
}

float GetSwapUsagePercent() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0.0f;
    // sysinfo counts in units of mem_unit bytes. Widening before the multiplication keeps the
    // product from overflowing where unsigned long has 32 bits.
    return SwapUsagePercent(static_cast<uint64_t>(info.totalswap) * info.mem_unit,
                            static_cast<uint64_t>(info.freeswap) * info.mem_unit);
}

float PartitionUsagePercent(uint64_t blocks, uint64_t freeBlocks) {
    if (blocks == 0)
        return -1.0f;
    return static_cast<float>(blocks - freeBlocks) / static_cast<float>(blocks) * 100.0f;
}

float GetPartitionUsagePercent(const std::string& device) {
    const std::string mountPoint = DiskSpaceParameters::FindMountPoint(device);
    // Without a mount point there is nothing to measure; the -1 is rated Undefined and leaves the
    // total alone.
    if (mountPoint.empty())
        return -1.0f;
    struct statvfs stats {};
    if (::statvfs(mountPoint.c_str(), &stats) != 0)
        return -1.0f;
    // Both counts use the same block unit, so the ratio needs no block size. f_bfree includes the
    // blocks reserved for privileged users, which therefore count as free here.
    return PartitionUsagePercent(stats.f_blocks, stats.f_bfree);
}

float TemperatureFromText(const std::string& text) {
    try {
        // The text "45500" gives 45.5. stof ignores what follows the number, and it throws for
        // text without a leading number or out of range; both exceptions derive from
        // std::exception.
        return std::stof(text) / 1000.0f;
    } catch (const std::exception&) {
        return -1.0f;
    }
}

namespace self_check_detail {
float ReadTemperature(const char* path) {
    std::ifstream file(SystemPath(path));
    if (!file.is_open())
        return -1.0f;
    std::string line;
    // A file that opens but yields no line leaves `line` empty, which the conversion turns into -1
    // as well.
    std::getline(file, line);
    return TemperatureFromText(line);
}
}  // namespace self_check_detail

float GetCpuTemp() { return ReadTemperature("/sys/class/thermal/thermal_zone0/temp"); }

float GetGpuTemp() { return ReadTemperature("/sys/class/hwmon/hwmon1/temp1_input"); }

SelfState CpuLoadSelfState(float load) { return load < 300.0f ? SelfState::Ok : SelfState::Overload; }

SelfState TemperatureSelfState(float celsius) {
    if (celsius < 0.0f)
        return SelfState::Undefined;
    // The limit itself already counts as too hot: 109.9 is Ok and 110.0 is Overheating.
    return celsius < 110.0f ? SelfState::Ok : SelfState::Overheating;
}

SelfState UsageSelfState(float percent) {
    // Tested first, because a failed probe's -1 would otherwise pass as being below the limit and
    // be rated Ok.
    if (percent < 0.0f)
        return SelfState::Undefined;
    return percent < 90.0f ? SelfState::Ok : SelfState::HighLoading;
}

std::wstring FloatFormat(float value) {
    std::wostringstream out;
    // Rounds for display only, while the states are chosen from the unrounded value: 89.96 is
    // shown as "90.0" but is still rated Ok.
    out << std::fixed << std::setprecision(1) << value;
    return out.str();
}

}  // namespace Core
