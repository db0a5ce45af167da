#pragma once

// One element on its way through the player: where it came from in the schedule (its element
// pointer, block, element and block time) and its play-log record, shared with whoever reports
// what was played. A plain holder: its maker fills it and nothing in it changes by itself. Held
// by shared pointer; events 6 and 7 carry it. A live channel on air (a retransmission) is an
// element from outside the schedule, with its channel instead of a block and element.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "schedule/ScheduleElemPtr.h"
#include "time/DateTime.h"

namespace MelvarDbServiceCommon {
class ElemPlayLogInfo;
}
namespace media {
class MediaElem;
class MediaElemsBlock;
}  // namespace media

namespace VexoPlayer {

class PlayerElement {
public:
    PlayerElement(ScheduleElemPtr scheduleElem, std::shared_ptr<media::MediaElemsBlock> block,
                  std::shared_ptr<media::MediaElem> elem, DateTime::Time blockTime,
                  std::shared_ptr<MelvarDbServiceCommon::ElemPlayLogInfo> playLog)
        : _scheduleElem(std::move(scheduleElem)),
          _block(std::move(block)),
          _elem(std::move(elem)),
          _blockTime(blockTime),
          _playLog(std::move(playLog)) {}

    struct RetrChannel {
        int32_t Number = 0;
        std::wstring UserName;
    };
    PlayerElement(RetrChannel channel, std::shared_ptr<MelvarDbServiceCommon::ElemPlayLogInfo> playLog)
        : _playLog(std::move(playLog)), _retrChannel(std::move(channel)) {}
    // The same element with another play-log record (the finished one of event 7).
    PlayerElement(const PlayerElement& other, std::shared_ptr<MelvarDbServiceCommon::ElemPlayLogInfo> playLog)
        : PlayerElement(other) {
        _playLog = std::move(playLog);
    }

    // Set for a live channel only.
    const std::optional<RetrChannel>& GetRetrChannel() const { return _retrChannel; }
    // Not valid for elements from outside the schedule.
    const ScheduleElemPtr& GetScheduleElem() const { return _scheduleElem; }
    // Each may be empty.
    const std::shared_ptr<media::MediaElemsBlock>& GetBlock() const { return _block; }
    const std::shared_ptr<media::MediaElem>& GetElem() const { return _elem; }
    DateTime::Time GetBlockTime() const { return _blockTime; }
    // The record whose "play_time" is set just before the element is reported as started.
    const std::shared_ptr<MelvarDbServiceCommon::ElemPlayLogInfo>& GetElemPlayLogInfo() const { return _playLog; }

private:
    ScheduleElemPtr _scheduleElem;
    std::shared_ptr<media::MediaElemsBlock> _block;
    std::shared_ptr<media::MediaElem> _elem;
    DateTime::Time _blockTime{};
    std::shared_ptr<MelvarDbServiceCommon::ElemPlayLogInfo> _playLog;
    std::optional<RetrChannel> _retrChannel;
};

}  // namespace VexoPlayer
