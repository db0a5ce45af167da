#pragma once

// What the player plays, as its events 6 and 7 carry it: here the least form, an element of a
// live channel (a retransmission), with its play-log record. Elements of the schedule add their
// block and element to the same class. Any thread may read it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "JsonMsg/ElemPlayLogInfo.h"
#include "time/DateTime.h"

namespace media {
class MediaElem;
class MediaElemsBlock;
}  // namespace media

namespace VexoPlayer {

class PlayerElement {
public:
    // A live channel by its number and name; its play-log record is made here.
    static std::shared_ptr<PlayerElement> CreateRetransmission(int32_t channelNumber, std::wstring userName);

    std::shared_ptr<media::MediaElemsBlock> GetBlock() const { return _block; }  // empty for a live channel
    std::shared_ptr<media::MediaElem> GetElem() const { return _elem; }          // empty for a live channel
    DateTime::Time GetBlockTime() const { return _blockTime; }
    // A copy: the player marks the record while others (the events' handlers) read it.
    MelvarDbServiceCommon::ElemPlayLogInfo GetPlayLogInfo() const;

    bool IsRetransmission() const { return _retransmission; }
    int32_t GetChannelNumber() const { return _channelNumber; }
    const std::wstring& GetChannelName() const { return _channelName; }

    // The play log's instants: just before event 6, and when the element has finished.
    void MarkPlayStarted(DateTime::Time now);
    void MarkPlayFinished(DateTime::Time now);

private:
    PlayerElement() = default;

    std::shared_ptr<media::MediaElemsBlock> _block;
    std::shared_ptr<media::MediaElem> _elem;
    DateTime::Time _blockTime{};
    mutable std::mutex _playLogMutex;
    MelvarDbServiceCommon::ElemPlayLogInfo _playLog;
    bool _retransmission = false;
    int32_t _channelNumber = 0;
    std::wstring _channelName;
};

}  // namespace VexoPlayer
