#pragma once

// A reference to one element of the local schedule that may outlive changes of the block index:
// it names the block by id and block time and keeps the block and element objects it was made
// with. The player keeps one in every queued schedule element and re-resolves it against the
// current index when it needs to (FindElem), or moves it onto a block that replaced its own
// (UpdateBlock).
//
// IsValid, IsValidToPlayElem, IsFirstValidToPlayElemInBlock, GetScheduleTimeStamp and the text
// form read only the pointer's own objects and the index's file-keeper settings, so the player
// thread may call them; FindElem, FindBlock and UpdateBlock belong to the brain thread (or the
// thread that owns the player element, for UpdateBlock).

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "time/DateTime.h"

namespace media {
class MediaElem;
class MediaElemsBlock;
}  // namespace media

namespace VexoPlayer {

class ScheduleBlocksIdx;
class ScheduleIter;

// The time window and start flags of the block an element opens.
struct ScheduleTimeStamp {
    DateTime::Time BlockTime;
    DateTime::Time TimeMin;
    DateTime::Time TimeMax;
    bool BlockFlag20 = false;
    bool BlockFlag04 = false;
    bool BlockFlag01 = false;
    bool BlockFlag08 = false;
    bool BlockFlag10 = false;
    bool RetrFlag04 = false;
    bool BlockFlag100 = false;

    bool operator==(const ScheduleTimeStamp&) const = default;
};

class ScheduleElemPtr {
public:
    ScheduleElemPtr() = default;
    ScheduleElemPtr(const ScheduleBlocksIdx* index, DateTime::Time blockTime, uint64_t blockId,
                    std::shared_ptr<media::MediaElemsBlock> block, std::shared_ptr<media::MediaElem> elem);

    const ScheduleBlocksIdx* GetIndex() const { return _index; }
    DateTime::Time GetBlockTime() const { return _blockTime; }
    uint64_t GetBlockId() const { return _blockId; }
    const std::shared_ptr<media::MediaElemsBlock>& GetBlock() const { return _block; }
    const std::shared_ptr<media::MediaElem>& GetElem() const { return _elem; }

    // Index, block and element are all set.
    bool IsValid() const;
    bool IsValidToPlayElem() const;
    // The element is the first of its (own, possibly replaced) block that may be played.
    bool IsFirstValidToPlayElemInBlock() const;
    // All zero unless the element opens its block (IsFirstValidToPlayElemInBlock).
    ScheduleTimeStamp GetScheduleTimeStamp() const;
    // Brain thread: the element with the same in-block id in the block of the same id in the
    // current index, or the end iterator.
    ScheduleIter FindElem() const;
    // Moves the pointer onto `block`, a replacement of its own (a server block for a local one).
    void UpdateBlock(std::shared_ptr<media::MediaElemsBlock> block);

    std::wostream& ToStream(std::wostream& os) const;
    std::wstring ToString() const;

private:
    const ScheduleBlocksIdx* _index = nullptr;
    DateTime::Time _blockTime;
    uint64_t _blockId = 0;
    std::shared_ptr<media::MediaElemsBlock> _block;
    std::shared_ptr<media::MediaElem> _elem;
};

}  // namespace VexoPlayer
