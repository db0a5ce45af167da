// The API controller's views of the local schedule for the web interface: block and element
// counts per hour, the "clocks" of a day, the networks and schedules the database service
// offers, the choice of schedule, the fixed start times and the self check's summary of
// today's and tomorrow's media files.
//
// The schedule controller answers its queries on the brain thread while the caller waits; the
// blocks it returns are the index's own objects, which are only read here.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CoreBaseBrain.h"
#include "JsonMsg/CustomizableParams.h"
#include "JsonMsg/Schedules.h"
#include "api/ApiController.h"
#include "filekeeper/IFileKeeper.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "media-metadata.h"
#include "schedule/FileKeeperController.h"
#include "schedule/ScheduleBlock.h"
#include "schedule/ScheduleController.h"
#include "time/DateTime.h"

namespace VexoPlayer {

namespace {

constexpr int64_t kScheduleViewHourSec = 3600;
constexpr int64_t kScheduleViewLastHour = 23;
// Blocks whose flag marks them as made by the player itself (the gap filler's).
constexpr media::MediaElemBlockFlags kAutoBlockFlag = 0x40;
// The behaviour whose block stands for one element however many it lists (a relay).
constexpr int32_t kOneElementBehaviour = 1;

// Seconds as whole milliseconds, cut to what the 32-bit REST fields hold.
uint32_t ScheduleViewMs(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    if (!(ms > 0.0))
        return 0;
    if (ms >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms);
}

// The hour of the block's start; -1 for a start before the day or one that is not a number.
int64_t ScheduleViewHour(const ScheduleBlock& block) {
    const double seconds = block.GetBlockTimeSec();
    if (!(seconds >= 0.0))
        return -1;
    const double hour = std::trunc(seconds / static_cast<double>(kScheduleViewHourSec));
    return hour > 1e6 ? int64_t(1e6) : static_cast<int64_t>(hour);
}

RestApi::ElemInfo ScheduleViewElem(const media::MediaElem& elem, uint32_t startMs, IFileKeeper* keeper) {
    RestApi::ElemInfo info;
    info.Id = elem.GetInBlockId();
    info.StartTimeMs = startMs;
    if (const auto marking = elem.GetMarking())
        info.DurationMs = ScheduleViewMs(marking->GetDuration());
    info.MediaType = elem.GetPhonoType();
    info.ElemType = elem.GetElemType();
    SingleFileState state = SingleFileState::NotFound;
    if (const auto metadata = elem.GetMetadata()) {
        info.Title = metadata->GetName();
        info.Artist = metadata->GetArtist();
        if (keeper != nullptr) {
            info.FilePath = elem.GetFilePath();
            state = keeper->GetFileState(info.FilePath);
        }
    }
    info.FileState = SingleFileStateEnumToName(state);
    return info;
}

RestApi::BlockInfo ScheduleViewBlock(const ScheduleBlock& block, IFileKeeper* keeper) {
    RestApi::BlockInfo info;
    const uint32_t startMs = ScheduleViewMs(block.GetBlockTimeSec());
    info.Id = block.GetDbId();
    info.StartTimeMs = startMs;
    info.DurationTimeMs = ScheduleViewMs(block.GetBlockDurationSec());
    info.Type = block.GetBlockType();
    const media::MediaElemsBlock* content = block.GetBlock().get();
    if (content == nullptr)
        return info;
    info.Stamp = content->GetDbTimestamp();
    info.Name = content->GetName();
    info.Behaviour = content->GetBlockBehaviour();
    uint64_t elemsMs = 0;
    for (size_t i = 0; i < content->GetMediaElemsSize(); ++i) {
        const auto elem = content->GetMediaElem(i);
        if (!elem)
            continue;
        const uint64_t at = std::min<uint64_t>(uint64_t(startMs) + elemsMs, std::numeric_limits<uint32_t>::max());
        info.Elems.push_back(ScheduleViewElem(*elem, static_cast<uint32_t>(at), keeper));
        elemsMs += info.Elems.back().DurationMs;
    }
    info.ElemsDurationTimeMs = static_cast<uint32_t>(std::min<uint64_t>(elemsMs, std::numeric_limits<uint32_t>::max()));
    return info;
}

struct ScheduleDayCounts {
    uint64_t fileErrors = 0;
    bool autoBlocks = false;
};

ScheduleDayCounts CountScheduleDay(const ScheduleController::BlockList& blocks, IFileKeeper* keeper) {
    ScheduleDayCounts counts;
    for (const auto& block : blocks) {
        const media::MediaElemsBlock* content = block ? block->GetBlock().get() : nullptr;
        if (content == nullptr)
            continue;
        if (content->BlockFlagIsSet(kAutoBlockFlag))
            counts.autoBlocks = true;
        if (keeper == nullptr)
            continue;
        for (size_t i = 0; i < content->GetMediaElemsSize(); ++i) {
            const auto elem = content->GetMediaElem(i);
            if (elem && elem->GetMetadata() && keeper->GetFileState(elem->GetFilePath()) != SingleFileState::Captured)
                ++counts.fileErrors;
        }
    }
    return counts;
}

}  // namespace

ScheduleController* ApiController::_Schedule() const {
    return _brain.FindController<ScheduleController>(ToUnsigned(ControllerId::Schedule));
}

IFileKeeper* ApiController::_FileKeeper() const {
    const auto* keeper = _brain.FindController<FileKeeperController>(ToUnsigned(ControllerId::FileKeeper));
    return keeper != nullptr ? keeper->GetFileKeeper() : nullptr;
}

std::vector<RestApi::ClockSizeInfo> ApiController::GetClockSizeInfos(const std::wstring& date) const {
    std::vector<RestApi::ClockSizeInfo> sizes;
    const ScheduleController* schedule = _Schedule();
    if (schedule == nullptr)
        return sizes;
    ScheduleController::BlockList blocks;
    schedule->GetScheduleBlocksByDateStr(blocks, date);
    RestApi::ClockSizeInfo current;
    for (const auto& block : blocks) {
        if (!block)
            continue;
        const int64_t hour = ScheduleViewHour(*block);
        if (hour < 0 || hour > kScheduleViewLastHour)
            break;
        if (hour > int64_t(current.Hour)) {
            if (current.BlocksCount > 0)
                sizes.push_back(current);
            current = RestApi::ClockSizeInfo();
            current.Hour = static_cast<uint32_t>(hour);
        }
        ++current.BlocksCount;
        if (const media::MediaElemsBlock* content = block->GetBlock().get())
            current.ElemsCount += static_cast<int32_t>(content->GetBlockBehaviour()) == kOneElementBehaviour
                                      ? 1u
                                      : static_cast<uint32_t>(content->GetMediaElemsSize());
    }
    if (current.BlocksCount > 0)
        sizes.push_back(current);
    return sizes;
}

std::vector<RestApi::Clock> ApiController::GetClocks(const std::wstring& date, const std::set<unsigned>& hours) const {
    ScheduleController::BlockList blocks;
    if (const ScheduleController* schedule = _Schedule())
        schedule->GetScheduleBlocksByDateStr(blocks, date);
    IFileKeeper* keeper = _FileKeeper();
    std::map<unsigned, RestApi::Clock> byHour;
    for (const auto& block : blocks) {
        if (!block)
            continue;
        const int64_t hour = ScheduleViewHour(*block);
        if (hour < 0 || hour > int64_t(std::numeric_limits<unsigned>::max()) || hours.count(unsigned(hour)) == 0)
            continue;
        RestApi::Clock& clock = byHour[unsigned(hour)];
        clock.Hour = unsigned(hour);
        clock.Blocks.push_back(ScheduleViewBlock(*block, keeper));
    }
    std::vector<RestApi::Clock> clocks;
    for (auto& [hour, clock] : byHour) {
        uint64_t used = 0;
        for (const RestApi::BlockInfo& info : clock.Blocks)
            used += info.ElemsDurationTimeMs;
        clock.UsedTimeMs = static_cast<uint32_t>(std::min<uint64_t>(used, std::numeric_limits<uint32_t>::max()));
        const int64_t free = int64_t(RestApi::Clock::kHourMs) - int64_t(clock.UsedTimeMs);
        clock.FreeTimeMs = static_cast<int32_t>(std::max<int64_t>(free, std::numeric_limits<int32_t>::min()));
        clocks.push_back(std::move(clock));
    }
    return clocks;
}

void ApiController::GetScheduleState(JSON::Value& out) const {
    out[L"TodayFileErrors"] = 0;
    out[L"TomorrowFileErrors"] = 0;
    out[L"TodayAutoBlocks"] = 0;
    const ScheduleController* schedule = _Schedule();
    if (schedule == nullptr)
        return;
    IFileKeeper* keeper = _FileKeeper();
    const DateTime::Time now = DateTime::Now();
    ScheduleController::BlockList today;
    schedule->GetScheduleBlocksByDate(today, now.DayStartLocal());
    const ScheduleDayCounts todayCounts = CountScheduleDay(today, keeper);
    out[L"TodayFileErrors"] = todayCounts.fileErrors;
    out[L"TodayAutoBlocks"] = todayCounts.autoBlocks;
    ScheduleController::BlockList tomorrow;
    schedule->GetScheduleBlocksByDate(tomorrow, now.NextDayStartLocal());
    out[L"TomorrowFileErrors"] = CountScheduleDay(tomorrow, keeper).fileErrors;
}

std::vector<RestApi::Network> ApiController::GetNetworks() {
    std::vector<RestApi::Network> networks;
    const ScheduleController* schedule = _Schedule();
    if (schedule == nullptr)
        return networks;
    for (const MelvarDbServiceCommon::ScheduleNetwork& network : schedule->GetNetworks())
        networks.push_back({network.Id, network.Name, network.Stamp});
    // A player that cannot reach its server still shows the network of its configured schedule.
    if (networks.empty() && GetPlayerParams().ScheduleId != 0)
        networks.push_back({1, L"Default", 0});
    return networks;
}

std::vector<RestApi::Schedule> ApiController::GetSchedules(unsigned networkId) {
    std::vector<RestApi::Schedule> schedules;
    const ScheduleController* schedule = _Schedule();
    if (schedule == nullptr)
        return schedules;
    const std::vector<MelvarDbServiceCommon::Schedule> offered = schedule->GetSchedules(networkId);
    // The controller's schedule id belongs to the brain thread.
    uint32_t active = 0;
    _brain.DoVoidFuncSync([&] { active = schedule->GetScheduleId(); });
    for (const MelvarDbServiceCommon::Schedule& item : offered)
        schedules.push_back({item.Id, item.Name, item.UserName, item.NetworkId, item.Stamp, item.Id == active});
    if (schedules.empty()) {
        const PlayerParameters params = GetPlayerParams();
        if (params.ScheduleId != 0)
            schedules.push_back({params.ScheduleId, params.ScheduleName, params.ScheduleName, 1, 0, true});
    }
    return schedules;
}

bool ApiController::SetSchedule(unsigned scheduleId) {
    const ScheduleController* schedule = _Schedule();
    if (schedule == nullptr)
        return false;
    // Only the schedule: the local parameters change when the service sends the change back.
    MelvarDbServiceCommon::CustomizableParams params;
    params.ScheduleId = scheduleId;
    return schedule->SetCustomizableParamsRemote(params);
}

bool ApiController::GetStartTimes(const DateTime::Time& day, JSON::Value& out) const {
    const ScheduleController* schedule = _Schedule();
    if (schedule == nullptr)
        return false;
    // The index writes into a fresh document: the caller's may hold another kind of value, which
    // the index would refuse by throwing on the brain thread.
    JSON::Value times;
    if (!schedule->GetStartTimes(day, times))
        return false;
    out = std::move(times);
    return true;
}

}  // namespace VexoPlayer
