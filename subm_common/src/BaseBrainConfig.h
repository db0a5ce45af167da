#pragma once

// The brain's own settings, kept in the key storage under the type id and key
// "BaseBrainConfig": the storage change log and its retention, the watchdog time-out, whether
// an unreadable storage may be ignored at start and whether network monitoring runs. A setting
// that the stored record does not set takes the default the service supplies.

#include <cstdint>
#include <optional>

#include "storage/StorageValue.h"

namespace Core {

// The service's defaults for the brain's settings.
struct DefaultBaseBrainConfig {
    bool NetworkMonitorEnabled = true;
    bool OperationLogEnabled = false;
    uint32_t OperationLogRetentionDays = 365;
    uint64_t OperationLogTotalBytesLimit = 0;
    uint32_t WatchDogTimeoutSec = 0;  // 0: no watchdog
    bool IgnoreStorageReadFailure = false;
};

class BaseBrainConfig {
public:
    BaseBrainConfig() = default;

    // The effective values: the stored setting when present, otherwise the default.
    bool GetNetworkMonitorEnabled() const { return _networkMonitorEnabled.value_or(_defaults.NetworkMonitorEnabled); }
    bool GetOperationLogEnabled() const { return _operationLogEnabled.value_or(_defaults.OperationLogEnabled); }
    uint32_t GetOperationLogRetentionDays() const {
        return _operationLogRetentionDays.value_or(_defaults.OperationLogRetentionDays);
    }
    uint64_t GetOperationLogTotalBytesLimit() const {
        return _operationLogTotalBytesLimit.value_or(_defaults.OperationLogTotalBytesLimit);
    }
    uint32_t GetWatchDogTimeoutSec() const { return _watchDogTimeoutSec.value_or(_defaults.WatchDogTimeoutSec); }
    bool GetIgnoreStorageReadFailure() const {
        return _ignoreStorageReadFailure.value_or(_defaults.IgnoreStorageReadFailure);
    }

    void SetNetworkMonitorEnabled(bool value) { _networkMonitorEnabled = value; }
    void SetOperationLogEnabled(bool value) { _operationLogEnabled = value; }
    void SetOperationLogRetentionDays(uint32_t value) { _operationLogRetentionDays = value; }
    void SetOperationLogTotalBytesLimit(uint64_t value) { _operationLogTotalBytesLimit = value; }
    void SetWatchDogTimeoutSec(uint32_t value) { _watchDogTimeoutSec = value; }
    void SetIgnoreStorageReadFailure(bool value) { _ignoreStorageReadFailure = value; }

    // Replaces the defaults; the stored settings stay.
    void SetDefaultValues(const DefaultBaseBrainConfig& defaults) { _defaults = defaults; }
    const DefaultBaseBrainConfig& GetDefaultValues() const { return _defaults; }

    // Writes all six settings with their effective values.
    void GetToJson(JSON::Value& json) const;
    // Reads the six settings; one that is missing or of the wrong kind becomes unset, so its
    // default applies. Other members are ignored. Always true.
    bool SetFromJson(const JSON::Value& json);

private:
    DefaultBaseBrainConfig _defaults;
    std::optional<bool> _operationLogEnabled;
    std::optional<uint32_t> _operationLogRetentionDays;
    std::optional<uint64_t> _operationLogTotalBytesLimit;
    std::optional<uint32_t> _watchDogTimeoutSec;
    std::optional<bool> _ignoreStorageReadFailure;
    std::optional<bool> _networkMonitorEnabled;
};

// "BaseBrainConfig": the record's type id, also the key it is stored under.
extern const wchar_t* const BaseBrainConfigTypeId;
using BaseBrainConfigValue = Storage::Value<BaseBrainConfig, &BaseBrainConfigTypeId, true>;

}  // namespace Core
