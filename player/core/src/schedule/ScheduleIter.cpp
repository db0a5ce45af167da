/*
 * Walks the schedule index block by block and slot by slot, and answers on top of that walk what
 * may be played, what may be loaded and when an element is planned. The searches are built from
 * the two step operators and the block jumps, and report "nothing found" with the end iterator.
 * Play checks go to ScheduleBlocksIdx; load checks add block flags, the clock and the index's
 * tables of fixed start times and invalid items. An iterator shares the index's state rather than
 * copying it, so its answers can change while it stays in place. Questions about a block's opening
 * element are passed to ScheduleElemPtr.
 */
#include "schedule/ScheduleIter.h"

#include <cstdio>
#include <sstream>

#include "fs/path_helpers.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-metadata.h"
#include "schedule/ScheduleBlocksIdx.h"
#include "schedule/ScheduleElemPtr.h"
#include "schedule/ScheduleTime.h"

namespace VexoPlayer {

namespace schedule_iter {

// Bars a block from loading in IsValidToLoadBlock; the play checks here do not look at it.
constexpr uint32_t kBlockFlagNotLoadable = 0x100;
constexpr uint32_t kBlockFlagGroupMember = 0x100000;
// Limits loading to the time up to the block's latest start; without it the clock plays no part in
// the decision.
constexpr uint32_t kRetrFlagLoadUntilLatestStart = 0x4;

// `ref` must not be null. `position` may equal the element count: operator++ steps off the last
// element this way and relies on getting a null element back, which is how the block end is
// recognised.
media::BlockElemRef ElemAt(const ScheduleBlockRef* ref, size_t position) {
    const media::MediaElemsBlock* block = ref->GetBlock().get();
    return {block, block->GetMediaElem(position), position};
}

// Carries the element count as its position, so that operator-- can step from here to the last
// element.
media::BlockElemRef BlockEnd(const ScheduleBlockRef* ref) {
    const media::MediaElemsBlock* block = ref->GetBlock().get();
    return {block, nullptr, block->GetMediaElemsSize()};
}

ScheduleIter EndOfBlock(const ScheduleBlockRef* ref) {
    return ref ? ScheduleIter(ref, BlockEnd(ref)) : ScheduleIter();
}

// Null counts as "not a member", which makes a member block at the very start of the index a group
// head.
bool IsGroupMember(const ScheduleBlockRef* ref) {
    return ref != nullptr && ref->GetBlock()->BlockFlagIsSet(kBlockFlagGroupMember);
}

// Negative seconds move the time back, and a value that is not a number leaves it unchanged,
// because SecondsToNs turns it into 0.
DateTime::Time Plus(DateTime::Time t, double seconds) {
    return DateTime::Time(t.Ns() + schedule_time::SecondsToNs(seconds));
}

}  // namespace schedule_iter

ScheduleIter::ScheduleIter(const ScheduleBlockRef* ref) : _ref(ref) {
    if (_ref != nullptr)
        _elem = schedule_iter::ElemAt(_ref, 0);
}

ScheduleIter::ScheduleIter(const ScheduleBlockRef* ref, media::BlockElemRef elem) : _ref(ref), _elem(std::move(elem)) {}

std::shared_ptr<media::MediaElemsBlock> ScheduleIter::GetBlock() const {
    return _ref ? _ref->GetBlock() : nullptr;
}

DateTime::Time ScheduleIter::GetBlockTime() const {
    return _ref ? _ref->GetBlockTime() : DateTime::Time();
}

uint64_t ScheduleIter::GetBlockId() const {
    return _ref ? _ref->GetId() : 0;
}

// The block end is a stop of its own between two blocks: with two elements in block A the walk
// goes A0, A1, end of A, then element 0 of the next block. Code that wants elements only must skip
// the stops with a null element, as NextElem does. After the last block the iterator becomes the
// end and stays there.
ScheduleIter& ScheduleIter::operator++() {
    if (_ref == nullptr)
        return *this;
    if (_elem.element) {
        _elem = schedule_iter::ElemAt(_ref, _elem.position + 1);
        return *this;
    }
    *this = ScheduleIter(_ref->NextBlock());
    return *this;
}

// Mirrors operator++: from element 0 it goes to the block end of the previous block, not to its
// last element. From the first block it becomes the end iterator, which cannot be stepped back
// into the schedule.
ScheduleIter& ScheduleIter::operator--() {
    if (_ref == nullptr)
        return *this;
    // On an element or at the block end: the slot before, while there is one.
    if (_elem.position > 0) {
        _elem = schedule_iter::ElemAt(_ref, _elem.position - 1);
        return *this;
    }
    *this = schedule_iter::EndOfBlock(_ref->PrevBlock());
    return *this;
}

ScheduleIter ScheduleIter::Next() const {
    ScheduleIter it = *this;
    return ++it;
}

ScheduleIter ScheduleIter::Prev() const {
    ScheduleIter it = *this;
    return --it;
}

// Crosses block borders and passes over empty blocks, since their only position has no element.
ScheduleIter ScheduleIter::NextElem() const {
    ScheduleIter it = Next();
    while (!it.IsEnd() && !it.GetElem())
        ++it;
    return it;
}

ScheduleIter ScheduleIter::PrevElem() const {
    ScheduleIter it = Prev();
    while (!it.IsEnd() && !it.GetElem())
        --it;
    return it;
}

ScheduleIter ScheduleIter::NextBlock() const {
    return _ref ? ScheduleIter(_ref->NextBlock()) : ScheduleIter();
}

ScheduleIter ScheduleIter::PrevBlock() const {
    return _ref ? ScheduleIter(_ref->PrevBlock()) : ScheduleIter();
}

ScheduleIter ScheduleIter::FirstBlockElem() const {
    return ScheduleIter(_ref);
}

ScheduleIter ScheduleIter::LastBlockElem() const {
    if (_ref == nullptr)
        return ScheduleIter();
    // For an empty block the index stays at 0, which is its block end; without the test `size - 1`
    // would wrap round to a huge position.
    const size_t size = _ref->GetBlock()->GetMediaElemsSize();
    return ScheduleIter(_ref, schedule_iter::ElemAt(_ref, size > 0 ? size - 1 : 0));
}

ScheduleIter ScheduleIter::EndBlockElem() const {
    return schedule_iter::EndOfBlock(_ref);
}

ScheduleIter ScheduleIter::FindElemById(uint32_t inBlockId) const {
    if (_ref == nullptr)
        return ScheduleIter();
    media::BlockElemRef found = _ref->GetBlock()->FindMediaElemByInBlockId(inBlockId);
    if (!found.element)
        return ScheduleIter();
    return ScheduleIter(_ref, std::move(found));
}

// The end iterator equals only another end. Otherwise the block and element objects are compared,
// not ids or positions, so two block ends of the same block are equal because both elements are
// null.
bool ScheduleIter::operator==(const ScheduleIter& other) const {
    if (_ref == nullptr || other._ref == nullptr)
        return _ref == other._ref;
    return _elem.block == other._elem.block && _elem.element == other._elem.element;
}

bool ScheduleIter::IsValidToPlayBlock() const {
    return _ref != nullptr && ScheduleBlocksIdx::IsMediaBlockValidToPlay(_ref->GetBlock().get());
}

// Looks at the element alone; whether its block may be played is a separate question, which
// IsValidToLoadElem asks as well.
bool ScheduleIter::IsValidToPlayElem() const {
    return _ref != nullptr && _elem.element && _ref->GetIndex()->IsMediaElemValidToPlay(_elem.element.get());
}

bool ScheduleIter::IsValidToLoadBlock() const {
    if (!IsValidToPlayBlock())
        return false;
    const media::MediaElemsBlock& block = *_ref->GetBlock();
    if (!block.BlockFlagIsClr(schedule_iter::kBlockFlagNotLoadable))
        return false;
    // The latest start itself still counts as in time: loading is refused only once the clock has
    // passed it.
    if ((block.GetBlockRetrFlags() & schedule_iter::kRetrFlagLoadUntilLatestStart) != 0)
        return !(GetBlockTimeMax() < DateTime::Now());
    return true;
}

// Being playable is not enough: an element that already has a fixed start time or an invalid mark
// in the index is refused. The block's own load flags are left to IsValidToLoadBlock.
bool ScheduleIter::IsValidToLoadElem() const {
    return IsValidToPlayBlock() && IsValidToPlayElem() && !IsFixStartTime() && !IsScheduleItemInvalid();
}

bool ScheduleIter::IsValidToLoadElemAndBlock() const {
    return IsValidToLoadBlock() && IsValidToLoadElem();
}

bool ScheduleIter::IsRetrElem() const {
    return _elem.element && _elem.element->IsRetrElem();
}

bool ScheduleIter::IsBlockGroupMember() const {
    return schedule_iter::IsGroupMember(_ref);
}

// Membership is a flag only, so a group is a run of adjacent member blocks and its head is the one
// whose predecessor is not a member. The member test comes first and also guards the use of
// `_ref`.
bool ScheduleIter::IsBlockGroupHead() const {
    return IsBlockGroupMember() && !schedule_iter::IsGroupMember(_ref->PrevBlock());
}

ScheduleIter ScheduleIter::NextValidToPlayElem() const {
    ScheduleIter it = Next();
    while (!it.IsEnd() && !it.IsValidToPlayElem())
        ++it;
    return it;
}

ScheduleIter ScheduleIter::ThisOrNextValidToPlayElem() const {
    return IsValidToPlayElem() ? *this : NextValidToPlayElem();
}

// The loop stops at the block end, where the element is null, and so never runs into the next
// block. When nothing is playable the result is the end iterator, not the block end.
ScheduleIter ScheduleIter::FirstValidToPlayElemInBlock() const {
    for (ScheduleIter it = FirstBlockElem(); !it.IsEnd() && it.GetElem(); ++it) {
        if (it.IsValidToPlayElem())
            return it;
    }
    return ScheduleIter();
}

ScheduleIter ScheduleIter::NextValidToPlayBlock() const {
    for (ScheduleIter block = NextBlock(); !block.IsEnd(); block = block.NextBlock()) {
        ScheduleIter first = block.FirstValidToPlayElemInBlock();
        if (!first.IsEnd())
            return first;
    }
    return ScheduleIter();
}

// The first block in the direction of `step` whose first playable element may be loaded.
ScheduleIter ScheduleIter::_ValidToLoadBlock(ScheduleIter (ScheduleIter::*step)() const) const {
    // `step` is NextBlock or PrevBlock, so one loop serves both directions; the starting block
    // itself is not examined.
    for (ScheduleIter block = (this->*step)(); !block.IsEnd(); block = (block.*step)()) {
        ScheduleIter first = block.FirstValidToPlayElemInBlock();
        // Only the first playable element decides. If it has a fixed start time the whole block is
        // passed over, even when later elements could be loaded. An end iterator from a block with
        // nothing playable fails this test too.
        if (first.IsValidToLoadElemAndBlock())
            return first;
    }
    return ScheduleIter();
}

ScheduleIter ScheduleIter::NextValidToLoadBlock() const {
    return _ValidToLoadBlock(&ScheduleIter::NextBlock);
}

ScheduleIter ScheduleIter::PrevValidToLoadBlock() const {
    return _ValidToLoadBlock(&ScheduleIter::PrevBlock);
}

// Looks through the rest of the starting block first, then through later blocks under stricter
// rules. With a start outside any group and a group G1, G2 whose head G1 may not be loaded, G2 is
// a member but not a head, so the walk passes over both and goes on behind the group.
ScheduleIter ScheduleIter::NextValidToLoadElem() const {
    if (_ref == nullptr)
        return ScheduleIter();
    const ScheduleBlockRef* startBlock = _ref;
    const bool startInGroup = IsBlockGroupMember();
    ScheduleIter it = Next();
    while (!it.IsEnd()) {
        if (!it.IsValidToLoadElem()) {
            ++it;
            continue;
        }
        // Inside the starting block the block's load flags and latest start are not asked again,
        // so a block already begun can be finished.
        if (it._ref == startBlock)
            return it;
        if (!it.IsValidToLoadBlock()) {
            // Jumps to the next block at once, because the refusal holds for every remaining
            // element of this one.
            it = it.NextBlock();
            continue;
        }
        // A group of blocks is entered at its head, or anywhere when the walk began inside one.
        if (!it.IsBlockGroupMember() || it.IsBlockGroupHead() || startInGroup)
            return it;
        it = it.NextBlock();
    }
    return ScheduleIter();
}

DateTime::Time ScheduleIter::GetBlockTimeMin() const {
    return _ref ? schedule_iter::Plus(_ref->GetBlockTime(), _ref->GetBlock()->GetDeltaTimeMinSec()) : DateTime::Time();
}

DateTime::Time ScheduleIter::GetBlockTimeMax() const {
    return _ref ? schedule_iter::Plus(_ref->GetBlockTime(), _ref->GetBlock()->GetDeltaTimeMaxSec()) : DateTime::Time();
}

DateTime::Time ScheduleIter::GetBlockEndTime() const {
    return _ref ? schedule_iter::Plus(_ref->GetBlockTime(), _ref->GetBlock()->GetPlannedBlockDurationSec())
                : DateTime::Time();
}

// Adds up the block from its first playable element until it meets its own. Each element moves the
// time on by its duration less its StartNext, and the following one is pulled back by its
// StartThis. With a block time of 10:00:00, a first element of 30 s with StartNext 2 and a second
// with StartThis 1, the second is planned at 10:00:27. Unplayable elements after the first
// playable one are counted as well.
DateTime::Time ScheduleIter::GetElemPlanTime() const {
    using schedule_time::SecondsToNs;
    if (_ref == nullptr || !_elem.element)
        return DateTime::Time();
    const ScheduleBlocksIdx& index = *_ref->GetIndex();
    const bool anyFixed = !index._fixStartTimes.empty();
    // One block: the key's day and block id are the same for every element of the walk.
    FixStartTimeKey key;
    if (anyFixed)
        key = FixStartTimeKey(*this);
    int64_t t = _ref->GetBlockTime().Ns();
    bool first = true;
    for (ScheduleIter it = FirstValidToPlayElemInBlock(); !it.IsEnd() && it.GetElem(); ++it) {
        const media::MediaElem& elem = *it.GetElem();
        const std::shared_ptr<media::IMediaElemMarking> marking = elem.GetMarking();
        std::optional<DateTime::Time> fixed;
        if (anyFixed) {
            // Only the element part of the key changes from step to step.
            key.ElemId = elem.GetInBlockId();
            fixed = index.GetFixStartTime(key);
        }
        // A fixed time replaces the sum so far and is taken as it is, without subtracting
        // StartThis; later elements are then counted from it.
        if (fixed)
            t = fixed->Ns();
        else if (!first && marking)
            t -= SecondsToNs(marking->GetStartThis());
        if (it.GetElem() == _elem.element)
            return DateTime::Time(t);
        // Without a marking the plan duration is added as whole seconds, with no overlap.
        t += marking ? SecondsToNs(marking->GetDuration() - marking->GetStartNext())
                     : static_cast<int64_t>(elem.GetPlanDuration()) * DateTime::Time::kNsPerSec;
        // The opening element starts exactly at the block time, so its own StartThis is not
        // subtracted; this applies to those after it.
        first = false;
    }
    return DateTime::Time();
}

std::optional<DateTime::Time> ScheduleIter::GetFixStartTime() const {
    if (_ref == nullptr || !_elem.element || _ref->GetIndex()->_fixStartTimes.empty())
        return std::nullopt;
    return _ref->GetIndex()->GetFixStartTime(FixStartTimeKey(*this));
}

// The table is tested for being empty before the key is built, which keeps the usual check in a
// long walk cheap.
bool ScheduleIter::IsScheduleItemInvalid() const {
    if (_ref == nullptr || !_elem.element || _ref->GetIndex()->_invalidItems.empty())
        return false;
    return _ref->GetIndex()->IsScheduleItemInvalid(FixStartTimeKey(*this));
}

// At a block end the pointer has a block but no element, so its IsValid is false.
ScheduleElemPtr ScheduleIter::GetScheduleElemPtr() const {
    if (_ref == nullptr)
        return ScheduleElemPtr();
    return ScheduleElemPtr(_ref->GetIndex(), _ref->GetBlockTime(), _ref->GetId(), _ref->GetBlock(), _elem.element);
}

bool ScheduleIter::IsFirstValidToPlayElemInBlock() const {
    return GetScheduleElemPtr().IsFirstValidToPlayElemInBlock();
}

ScheduleTimeStamp ScheduleIter::GetScheduleTimeStamp() const {
    return GetScheduleElemPtr().GetScheduleTimeStamp();
}

std::wostream& ScheduleIter::ToStream(std::wostream& os) const {
    return ScheduleElemToStream(os, GetBlock(), GetElem());
}

std::wstring ScheduleIter::ToString() const {
    return ScheduleElemToString(GetBlock(), GetElem());
}

std::wostream& ScheduleElemToStream(std::wostream& os, const std::shared_ptr<media::MediaElemsBlock>& block,
                                    const std::shared_ptr<media::MediaElem>& elem) {
    os << L" ScheduleElem:";
    if (!block || !elem)
        return os << L"Invalid";
    os << L" Id=" << block->GetDbId() << L"-" << elem->GetInBlockId() << L"/" << elem->GetDbId();
    // The planned begin as a time of day of its own, in no zone.
    constexpr int64_t kDayMs = 86400000;
    const int64_t ms = schedule_time::SecondsToNs(block->GetPlannedBlockBeginSec()) / 1000000;
    // Brings any value into one day, negative ones included: -1 s gives -1000 ms, then 86399000,
    // printed as 23:59:59.000, and 90000 s gives 01:00:00.000. The second remainder is needed
    // because % keeps the sign of its left side.
    const int64_t ofDay = ((ms % kDayMs) + kDayMs) % kDayMs;
    wchar_t text[32];
    std::swprintf(text, sizeof text / sizeof text[0], L"%02d:%02d:%02d.%03d", static_cast<int>(ofDay / 3600000),
                  static_cast<int>(ofDay / 60000 % 60), static_cast<int>(ofDay / 1000 % 60),
                  static_cast<int>(ofDay % 1000));
    os << L" BlkTime=" << text;
    if (const auto metadata = elem->GetMetadata())
        os << L" Name='" << metadata->GetName() << L"'";
    if (!elem->GetFilePath().empty())
        os << L" File='" << fs::GetLastName(elem->GetFilePath()) << L"'";
    return os;
}

std::wstring ScheduleElemToString(const std::shared_ptr<media::MediaElemsBlock>& block,
                                  const std::shared_ptr<media::MediaElem>& elem) {
    std::wostringstream os;
    ScheduleElemToStream(os, block, elem);
    return os.str();
}

}  // namespace VexoPlayer
