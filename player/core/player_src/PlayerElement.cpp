/*
 * Makes elements for live channels, which have no schedule block, and keeps their play-log times.
 * One mutex guards the record, since starts and finishes may be marked while another thread reads
 * it.
 */
#include "PlayerElement.h"

#include <utility>

namespace VexoPlayer {

std::shared_ptr<PlayerElement> PlayerElement::CreateRetransmission(int32_t channelNumber, std::wstring userName) {
    std::shared_ptr<PlayerElement> elem(new PlayerElement());
    elem->_retransmission = true;
    elem->_channelNumber = channelNumber;
    elem->_channelName = std::move(userName);
    // A live channel has no schedule block: its record carries no block or plan times.
    elem->_playLog.BlockTime.reset();
    return elem;
}

MelvarDbServiceCommon::ElemPlayLogInfo PlayerElement::GetPlayLogInfo() const {
    // The record is returned by value, so the caller's copy stays whole after the lock is gone.
    std::lock_guard<std::mutex> lock(_playLogMutex);
    return _playLog;
}

void PlayerElement::MarkPlayStarted(DateTime::Time now) {
    std::lock_guard<std::mutex> lock(_playLogMutex);
    _playLog.PlayTime = now;
}

void PlayerElement::MarkPlayFinished(DateTime::Time now) {
    std::lock_guard<std::mutex> lock(_playLogMutex);
    _playLog.PlayFinished = now;
}

}  // namespace VexoPlayer
