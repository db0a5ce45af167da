/*
 * Ties one media element to its block, the block's start time and id, and the index that can judge
 * and find it. Playability and lookup are delegated to the index, and timing comes from the
 * block's planned deltas and flags. A changed block is swapped in through UpdateBlock, which
 * carries the element, time and id over.
 */
#include "schedule/ScheduleElemPtr.h"

#include "media-elem.h"
#include "media-elems-block.h"
#include "schedule/ScheduleBlocksIdx.h"
#include "schedule/ScheduleIter.h"
#include "schedule/ScheduleTime.h"

namespace VexoPlayer {

// The index is held as a raw pointer and must outlive this object; block and element are shared.
ScheduleElemPtr::ScheduleElemPtr(const ScheduleBlocksIdx* index, DateTime::Time blockTime, uint64_t blockId,
                                 std::shared_ptr<media::MediaElemsBlock> block, std::shared_ptr<media::MediaElem> elem)
    : _index(index), _blockTime(blockTime), _blockId(blockId), _block(std::move(block)), _elem(std::move(elem)) {}

bool ScheduleElemPtr::IsValid() const {
    return _index != nullptr && _block && _elem;
}

bool ScheduleElemPtr::IsValidToPlayElem() const {
    return IsValid() && _index->IsMediaElemValidToPlay(_elem.get());
}

bool ScheduleElemPtr::IsFirstValidToPlayElemInBlock() const {
    if (!IsValid())
        return false;
    const size_t size = _block->GetMediaElemsSize();
    for (size_t i = 0; i < size; ++i) {
        const std::shared_ptr<media::MediaElem> elem = _block->GetMediaElem(i);
        // The first playable element decides: with A unplayable and B and C playable, only B
        // yields true; C stops here at B.
        if (_index->IsMediaElemValidToPlay(elem.get()))
            return elem == _elem;
        if (elem == _elem)
            return false;
    }
    return false;
}

ScheduleTimeStamp ScheduleElemPtr::GetScheduleTimeStamp() const {
    ScheduleTimeStamp stamp;
    // Only one element per block carries the timing; the others get a default stamp.
    if (!IsFirstValidToPlayElemInBlock())
        return stamp;
    using schedule_time::SecondsToNs;
    const media::MediaElemsBlock& block = *_block;
    stamp.BlockTime = _blockTime;
    stamp.TimeMin = DateTime::Time(_blockTime.Ns() + SecondsToNs(block.GetDeltaTimeMinSec()));
    stamp.TimeMax = DateTime::Time(_blockTime.Ns() + SecondsToNs(block.GetDeltaTimeMaxSec()));
    stamp.BlockFlag20 = block.BlockFlagIsSet(0x20);
    stamp.BlockFlag04 = block.BlockFlagIsSet(0x04);
    stamp.BlockFlag01 = block.BlockFlagIsSet(0x01);
    stamp.BlockFlag08 = block.BlockFlagIsSet(0x08);
    stamp.BlockFlag10 = block.BlockFlagIsSet(0x10);
    stamp.RetrFlag04 = (block.GetBlockRetrFlags() & 0x04) != 0;
    stamp.BlockFlag100 = block.BlockFlagIsSet(0x100);
    return stamp;
}

ScheduleIter ScheduleElemPtr::FindElem() const {
    return IsValid() ? _index->FindElem(*this) : ScheduleIter();
}

void ScheduleElemPtr::UpdateBlock(std::shared_ptr<media::MediaElemsBlock> block) {
    if (!IsValid() || !block)
        return;
    // Takes the new block's own object, because IsFirstValidToPlayElemInBlock compares pointers,
    // not ids. Without a match the old element stays.
    if (auto same = block->FindMediaElemByInBlockId(_elem->GetInBlockId()).element)
        _elem = std::move(same);
    const double oldBegin = _block->GetPlannedBlockBeginSec();
    const double newBegin = block->GetPlannedBlockBeginSec();
    // Seconds count from local midnight of the block's current day, so a begin moved from 3600 to
    // 7200 keeps the date.
    if (!(oldBegin == newBegin))
        _blockTime =
            DateTime::Time(_blockTime.DayStartLocal().Ns() + schedule_time::SecondsToNs(newBegin));
    // A zero id keeps the previous one.
    if (block->GetDbId() != 0)
        _blockId = block->GetDbId();
    // Comes last, since the old block's planned begin is read above.
    _block = std::move(block);
}

std::wostream& ScheduleElemPtr::ToStream(std::wostream& os) const {
    return ScheduleElemToStream(os, _block, _elem);
}

std::wstring ScheduleElemPtr::ToString() const {
    return ScheduleElemToString(_block, _elem);
}

}  // namespace VexoPlayer
