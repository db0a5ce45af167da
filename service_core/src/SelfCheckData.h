#pragma once

// Self-check reports: one JSON document per request that says in one word per item whether a
// part of the appliance works (links to the two database servers, disk space, player, schedule;
// on the QM100 device also silence, FM tuner, processor, MPX, CPU, temperatures, memory, swap
// and storage), with the total under "ATotalCheckState". A report is built, written once and
// dropped. The machine probes read their files under the system root (SystemRoot.h).

#include <cstdint>
#include <optional>
#include <string>

#include "DbClient/ServiceConnectionState.h"
#include "text/EnumConvert.h"

namespace JSON {
class Value;
}

namespace Core {

#define CORE_SELF_STATE_LIST(X) \
    X(Undefined, 0) X(Ok, 1) X(Fail, 2) X(Overload, 3) X(Overheating, 4) X(HighLoading, 5)
CMN_ENUM_CLASS(SelfState, int32_t, CORE_SELF_STATE_LIST);

extern const cmn::EnumConvert SELF_STATE_TYPE_CONV;
const std::wstring& SelfStateTypeToStr(SelfState state);

// What only the player knows; a getter that is not overridden leaves its member as created.
class ISelfCheckDataObtainer {
public:
    virtual ~ISelfCheckDataObtainer() = default;
    virtual void GetPlayerState(JSON::Value&) const {}
    virtual void GetScheduleState(JSON::Value&) const {}
    virtual void GetSilenceState(JSON::Value&) const {}
    virtual void GetFmTunerState(JSON::Value&) const {}
    virtual void GetAudioProcState(JSON::Value&) const {}
    virtual void GetMpxState(JSON::Value&) const {}
};

// The links to the two servers. The total is "Ok" when one server is connected with its
// database; the variants below can only clear it. A second GetToJson starts from the total the
// first one left.
class SelfCheckData {
public:
    explicit SelfCheckData(ISelfCheckDataObtainer* obtainer) : _obtainer(obtainer) {}
    virtual ~SelfCheckData() = default;
    virtual void GetToJson(JSON::Value& json) const;

    MelvarDbServiceCommon::ServiceConnectionState ConnectionState;

protected:
    void _WriteTotal(JSON::Value& json) const;

    mutable bool _total = false;
    ISelfCheckDataObtainer* _obtainer;
};

class DbServiceSelfCheckData : public SelfCheckData {
public:
    DbServiceSelfCheckData() : SelfCheckData(nullptr) {}
    void GetToJson(JSON::Value& json) const override;

    bool DbConnected = false;
    int32_t DbVersion = 0;
};

class PlayerSelfCheckData : public SelfCheckData {
public:
    explicit PlayerSelfCheckData(ISelfCheckDataObtainer* obtainer) : SelfCheckData(obtainer) {}
    void GetToJson(JSON::Value& json) const override;

    // The stored service-state text: the time of the disk's last clean-up.
    std::optional<std::wstring> ServiceStateText;
};

class LoggerSelfCheckData : public SelfCheckData {
public:
    explicit LoggerSelfCheckData(ISelfCheckDataObtainer* obtainer) : SelfCheckData(obtainer) {}
    void GetToJson(JSON::Value& json) const override;

    std::optional<std::wstring> ServiceStateText;
};

class Qm100SelfCheckData : public PlayerSelfCheckData {
public:
    explicit Qm100SelfCheckData(ISelfCheckDataObtainer* obtainer) : PlayerSelfCheckData(obtainer) {}
    // Measures the machine afresh: blocks for the half second of CPU sampling.
    void GetToJson(JSON::Value& json) const override;
    // Clears the total when `ok` is false; never sets it.
    void SetTotalCheckState(bool ok) const;
};

// ---- machine probes

struct CPUData {
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0, guest = 0,
             guest_nice = 0;
};

// The first line of "/proc/stat"; zero counters when it cannot be read or scanned.
CPUData ReadCPUStatistics();
// Busy percentage between two samples; 0 when no tick passed.
float CalculateCPUUsage(const CPUData& earlier, const CPUData& later);
// Busy percentage over half a second.
float GetCPUUsage();
// Used memory in percent from "/proc/meminfo" (total minus available); -1 on failure.
float GetMemUsagePercent();
float MemUsagePercent(uint64_t totalKb, uint64_t availableKb);
// Used swap in percent; 0 without swap.
float GetSwapUsagePercent();
float SwapUsagePercent(uint64_t total, uint64_t free);
// Used blocks of the file system mounted from `device` in percent; -1 on failure.
float GetPartitionUsagePercent(const std::string& device);
float PartitionUsagePercent(uint64_t blocks, uint64_t freeBlocks);
// Degrees Celsius from the thermal zone and the second hardware monitor; -1 on failure.
float GetCpuTemp();
float GetGpuTemp();
// Millidegrees as the kernel writes them to degrees; -1 when the text is no number.
float TemperatureFromText(const std::string& text);
// The QM100 report's state rules: the CPU load limit is 300 (so a reading of 0 to 100 % is
// always Ok), temperatures 110 degrees, memory and storage use 90 %; a negative reading (a
// failed probe) is Undefined, and a value that is no number takes the limit's state.
SelfState CpuLoadSelfState(float load);
SelfState TemperatureSelfState(float celsius);
SelfState UsageSelfState(float percent);
// Fixed notation, one digit after the point.
std::wstring FloatFormat(float value);

}  // namespace Core
