#pragma once

// The front-panel controller's own events beside the panel's (FrontPanelEvents.h, ids 0 to 3):
// level readings, device data from the hardware service and stored-record changes. Like the
// panel's, the ids number the controller's queue only and are never fired on the brain.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "QM100/QM100Records.h"
#include "StereoLevels.h"
#include "SyncEvent.h"

namespace Storage {
class ValueBase;
}

namespace VexoPlayer {

namespace FrontPanelEventIds {
inline constexpr uint32_t PlayerMetersUpdate = 4;              // PlayerMetersUpdateEvent
inline constexpr uint32_t FrequencyUpdate = 5;                 // FrequencyUpdateEvent
inline constexpr uint32_t HardwareParamsUpdate = 6;            // HardwareParamsUpdateEvent
inline constexpr uint32_t PlayerParametersUpdate = 7;          // StorageUpdateEvent
inline constexpr uint32_t PlayerInternalParametersUpdate = 8;  // StorageUpdateEvent
inline constexpr uint32_t RetransmissionChannelsUpdate = 9;    // StorageUpdateEvent
inline constexpr uint32_t NetworkStateUpdate = 10;             // StorageUpdateEvent
}  // namespace FrontPanelEventIds

class PlayerMetersUpdateEvent : public Sync::Event {
public:
    PlayerMetersUpdateEvent(std::wstring channelId_, const Core::StereoLevels& levels_)
        : Event(FrontPanelEventIds::PlayerMetersUpdate), channelId(std::move(channelId_)), levels(levels_) {}
    const std::wstring channelId;
    const Core::StereoLevels levels;
};

class FrequencyUpdateEvent : public Sync::Event {
public:
    explicit FrequencyUpdateEvent(const MelvarDbServiceCommon::QM100::HardwareFrequency& frequency_)
        : Event(FrontPanelEventIds::FrequencyUpdate), frequency(frequency_) {}
    const MelvarDbServiceCommon::QM100::HardwareFrequency frequency;
};

class HardwareParamsUpdateEvent : public Sync::Event {
public:
    explicit HardwareParamsUpdateEvent(std::wstring deviceName_)
        : Event(FrontPanelEventIds::HardwareParamsUpdate), deviceName(std::move(deviceName_)) {}
    const std::wstring deviceName;
};

// A change of one stored record: each value is empty when missing or of another type.
class StorageUpdateEvent : public Sync::Event {
public:
    StorageUpdateEvent(uint32_t id, std::shared_ptr<const Storage::ValueBase> oldValue_,
                       std::shared_ptr<const Storage::ValueBase> newValue_)
        : Event(id), oldValue(std::move(oldValue_)), newValue(std::move(newValue_)) {}
    const std::shared_ptr<const Storage::ValueBase> oldValue;
    const std::shared_ptr<const Storage::ValueBase> newValue;
};

}  // namespace VexoPlayer
