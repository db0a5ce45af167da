#pragma once

// A position in the local schedule: a block of the index (in time order) and a place in it, one
// of its elements 0..n-1 or the block-end position n. The end iterator (no block) follows the
// last position and precedes the first. Iterators are values made and used within one brain
// thread task: they hold the block only by a plain pointer, so they must not outlive a change
// of the index (Add, Del).
//
// The playback engine asks through them what may be played or loaded next and when an element
// is planned; an element with a fixed start time or marked invalid is never loaded again.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "media-elems-block.h"
#include "time/DateTime.h"

namespace media {
class MediaElem;
}

namespace VexoPlayer {

class ScheduleBlockRef;
class ScheduleElemPtr;
struct ScheduleTimeStamp;

class ScheduleIter {
public:
    // The end iterator.
    ScheduleIter() = default;
    // Element 0 of the block (its block-end position when it is empty); null gives the end.
    explicit ScheduleIter(const ScheduleBlockRef* ref);
    ScheduleIter(const ScheduleBlockRef* ref, media::BlockElemRef elem);

    bool IsEnd() const { return _ref == nullptr; }
    const ScheduleBlockRef* GetBlockRef() const { return _ref; }
    std::shared_ptr<media::MediaElemsBlock> GetBlock() const;
    const std::shared_ptr<media::MediaElem>& GetElem() const { return _elem.element; }
    size_t GetElemIndex() const { return _elem.position; }
    DateTime::Time GetBlockTime() const;
    uint64_t GetBlockId() const;

    ScheduleIter& operator++();
    ScheduleIter& operator--();
    ScheduleIter Next() const;
    ScheduleIter Prev() const;
    ScheduleIter NextElem() const;
    ScheduleIter PrevElem() const;
    ScheduleIter NextBlock() const;
    ScheduleIter PrevBlock() const;
    ScheduleIter FirstBlockElem() const;
    ScheduleIter LastBlockElem() const;
    ScheduleIter EndBlockElem() const;
    ScheduleIter FindElemById(uint32_t inBlockId) const;
    bool operator==(const ScheduleIter& other) const;

    bool IsValidToPlayBlock() const;
    bool IsValidToPlayElem() const;
    bool IsValidToLoadBlock() const;
    bool IsValidToLoadElem() const;
    bool IsValidToLoadElemAndBlock() const;
    bool IsRetrElem() const;
    bool IsBlockGroupMember() const;
    bool IsBlockGroupHead() const;

    ScheduleIter NextValidToPlayElem() const;
    ScheduleIter ThisOrNextValidToPlayElem() const;
    ScheduleIter FirstValidToPlayElemInBlock() const;
    ScheduleIter NextValidToPlayBlock() const;
    ScheduleIter NextValidToLoadBlock() const;
    ScheduleIter PrevValidToLoadBlock() const;
    // The preloader's step: the next loadable element, entering a group of blocks only at its
    // head unless the walk starts inside a group.
    ScheduleIter NextValidToLoadElem() const;

    DateTime::Time GetBlockTimeMin() const;
    DateTime::Time GetBlockTimeMax() const;
    DateTime::Time GetBlockEndTime() const;
    // The planned start of the element, anchored at the block time or at the latest fixed start
    // time before it in the block; 0 when the element lies before the block's first playable one.
    DateTime::Time GetElemPlanTime() const;

    std::optional<DateTime::Time> GetFixStartTime() const;
    bool IsFixStartTime() const { return GetFixStartTime().has_value(); }
    bool IsScheduleItemInvalid() const;

    ScheduleElemPtr GetScheduleElemPtr() const;
    bool IsFirstValidToPlayElemInBlock() const;
    ScheduleTimeStamp GetScheduleTimeStamp() const;

    std::wostream& ToStream(std::wostream& os) const;
    std::wstring ToString() const;

private:
    ScheduleIter _ValidToLoadBlock(ScheduleIter (ScheduleIter::*step)() const) const;

    const ScheduleBlockRef* _ref = nullptr;
    media::BlockElemRef _elem;
};

// " ScheduleElem: Id=<block db id>-<in-block id>/<element db id> BlkTime=HH:MM:SS.mmm
// Name='..' File='..'", or " ScheduleElem:Invalid" without block or element. The time of day is
// the planned begin itself, not shifted by any zone.
std::wostream& ScheduleElemToStream(std::wostream& os, const std::shared_ptr<media::MediaElemsBlock>& block,
                                    const std::shared_ptr<media::MediaElem>& elem);
std::wstring ScheduleElemToString(const std::shared_ptr<media::MediaElemsBlock>& block,
                                  const std::shared_ptr<media::MediaElem>& elem);

}  // namespace VexoPlayer
