#pragma once

// One element on its way through the player: where it came from in the schedule (its element
// pointer, block, element and block time) and its play-log record, shared with whoever reports
// what was played. A plain holder: its maker fills it and nothing in it changes by itself. Held
// by shared pointer; events 6 and 7 carry it.

#include <memory>
#include <utility>

#include "ScheduleElemPtr.h"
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
    DateTime::Time _blockTime;
    std::shared_ptr<MelvarDbServiceCommon::ElemPlayLogInfo> _playLog;
};

}  // namespace VexoPlayer
