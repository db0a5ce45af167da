/*
 * Keeps the schedule's blocks findable by id and in time order. The id map owns the block refs;
 * the time order points to them, and each ref remembers its own place there, which gives it its
 * neighbours. Add and Del must therefore change both containers together, and the finders wrap a
 * ref in an iterator or return an end iterator. Fixed start times and invalid items are kept
 * apart, under keys of day, block and element: they stay when a block is deleted and go by age in
 * PruneFixStartTimes. The functions take no lock themselves; only the size is published through an
 * atomic.
 */
#include "schedule/ScheduleBlocksIdx.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <iterator>

#include "filekeeper/IFileKeeper.h"
#include "json/json_value.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "schedule/ScheduleElemPtr.h"

namespace VexoPlayer {

namespace schedule_blocks_idx {

constexpr uint32_t kBlockFlagAuto = 0x40;
// Four bytes of element id, four of block id and eight of file time.
constexpr size_t kFixRecordSize = 16;

template <class T>
T ReadLittleEndian(const unsigned char* at) {
    T value;
    // Copied rather than cast, because the address inside a buffer need not be aligned for T.
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big) {
        T swapped = 0;
        // Takes the lowest byte first and pushes it up: bytes 01 02 00 00, read as 0x01020000 on a
        // big-endian machine, become 0x00000201.
        for (size_t i = 0; i < sizeof value; ++i)
            swapped = static_cast<T>((swapped << 8) | ((value >> (8 * i)) & 0xff));
        value = swapped;
    }
    return value;
}

// The local midnight that begins the day before `day`'s day.
DateTime::Time PreviousDayStart(DateTime::Time dayStart) {
    // One nanosecond before midnight is surely in the previous day. Going back 24 hours would miss
    // its midnight when that day has 23 or 25 hours.
    return DateTime::Time(dayStart.Ns() - 1).DayStartLocal();
}

}  // namespace schedule_blocks_idx

// An end iterator leaves the key at its defaults. The day is that of the block's start, so an
// element that plays after midnight is still filed under the day its block began.
FixStartTimeKey::FixStartTimeKey(const ScheduleIter& it) {
    if (it.IsEnd())
        return;
    Day = it.GetBlockTime().DayStartLocal();
    const auto block = it.GetBlock();
    BlockId = block ? block->GetDbId() : 0;
    ElemId = it.GetElem() ? it.GetElem()->GetInBlockId() : 0;
}

void FixStartTimeKey::ToJson(JSON::Value& json, DateTime::Time t) const {
    json.SetTypeObject();
    // A zero time leaves "Time" out, which is how a removed start time is reported.
    if (!t.IsZero()) {
        const auto local = std::chrono::duration_cast<std::chrono::microseconds>(t.Local().time_since_epoch());
        json[L"Time"] = static_cast<long>(local.count());
    }
    json[L"BlockId"] = static_cast<unsigned long>(BlockId);
    json[L"ElemId"] = static_cast<unsigned int>(ElemId);
}

// The place in the time order is not known yet; Add sets it right after inserting the ref, and
// NextBlock and PrevBlock depend on it.
ScheduleBlockRef::ScheduleBlockRef(ScheduleBlocksIdx* index, DateTime::Time blockTime, uint64_t id,
                                   std::shared_ptr<media::MediaElemsBlock> block)
    : _blockTime(blockTime), _block(std::move(block)), _id(id), _index(index) {}

const ScheduleBlockRef* ScheduleBlockRef::NextBlock() const {
    auto it = _place;
    ++it;
    return it == _index->_byTime.end() ? nullptr : it->ref;
}

const ScheduleBlockRef* ScheduleBlockRef::PrevBlock() const {
    // Stepping back from the first position is undefined, so it is tested beforehand.
    if (_place == _index->_byTime.begin())
        return nullptr;
    auto it = _place;
    --it;
    return it->ref;
}

ScheduleBlocksIdx::ScheduleBlocksIdx() = default;

ScheduleBlocksIdx::~ScheduleBlocksIdx() {
    // The time order points into the id map: empty it first.
    _byTime.clear();
}

// A known id gets the new block and, if needed, a new time, while its ref stays the same object.
// Blocks of equal time are ordered by a counter: the one added or moved there later comes after. A
// null block changes nothing, not even an entry with that id.
void ScheduleBlocksIdx::Add(DateTime::Time blockTime, uint64_t id, std::shared_ptr<media::MediaElemsBlock> block) {
    if (!block)
        return;
    // Keeps the counter above the ids added so far: with the counter at 50, adding id 100 moves it
    // to 101.
    if (id >= _nextTmpId)
        _nextTmpId = id + 1;
    // try_emplace leaves `block` as it is when the id is already there.
    auto [it, added] = _byId.try_emplace(id, this, blockTime, id, std::move(block));
    ScheduleBlockRef& ref = it->second;
    if (added) {
        // Storing the address is sound because map nodes do not move when others are added or
        // removed. The order number is new, so the insertion meets no equal entry.
        ref._place = _byTime.insert({blockTime, _nextOrder++, &ref}).first;
        _publishedSize.store(_byId.size(), std::memory_order_release);
        return;
    }
    if (ref._blockTime != blockTime) {
        // The same node moves to its new place; nothing is allocated.
        auto node = _byTime.extract(ref._place);
        // The sort key may change only while the node is out of the set; changed in place, it
        // would break the order that the searches rely on.
        node.value().time = blockTime;
        node.value().order = _nextOrder++;
        ref._blockTime = blockTime;
        ref._place = _byTime.insert(std::move(node)).position;
    }
    ref._block = std::move(block);
}

// Iterators and pointers to this ref are invalid afterwards.
void ScheduleBlocksIdx::Del(uint64_t id) {
    const auto it = _byId.find(id);
    if (it == _byId.end())
        return;
    // The time order goes first, since the place to erase is stored in the ref that the next line
    // destroys.
    _byTime.erase(it->second._place);
    _byId.erase(it);
    _publishedSize.store(_byId.size(), std::memory_order_release);
}

bool ScheduleBlocksIdx::IsMediaBlockValidToPlay(const media::MediaElemsBlock* block) {
    return block != nullptr && block->GetBlockBehaviour() != media::MediaElemBlockBehaviour::Repeat &&
           block->BlockFlagIsClr(schedule_blocks_idx::kBlockFlagAuto);
}

bool ScheduleBlocksIdx::IsMediaBlockValidToLoad(const media::MediaElemsBlock* block) {
    return IsMediaBlockValidToPlay(block);
}

// An element for which IsRetrElem is true passes before the path is looked at, so it may have
// none. Without a file keeper any non-empty path is accepted; with one, a valid file that has no
// local copy passes only when the local network may be used.
bool ScheduleBlocksIdx::IsMediaElemValidToPlay(const media::MediaElem* elem) const {
    if (elem == nullptr)
        return false;
    if (elem->IsRetrElem())
        return true;
    const std::wstring& path = elem->GetFilePath();
    if (path.empty())
        return false;
    if (_fileKeeper == nullptr)
        return true;
    if (!_fileKeeper->IsValid(path))
        return false;
    return _useLocalNetwork || _fileKeeper->HasLocalCopy(path);
}

ScheduleIter ScheduleBlocksIdx::_IterAt(TimeOrder::const_iterator it) const {
    return it == _byTime.end() ? ScheduleIter() : ScheduleIter(it->ref);
}

ScheduleIter ScheduleBlocksIdx::FindBlockById(uint64_t id) const {
    const auto it = _byId.find(id);
    return it == _byId.end() ? ScheduleIter() : ScheduleIter(&it->second);
}

ScheduleIter ScheduleBlocksIdx::FindBlockByTimeGe(DateTime::Time t) const {
    // Every node of time t has an order counter at or above 0: the probe is below them all.
    return _IterAt(_byTime.lower_bound({t, 0, nullptr}));
}

// The entry before the first one at or after t is the last earlier one. With two blocks at 10:00
// and one at 11:00, asking for 11:00 gives the later added of the two.
ScheduleIter ScheduleBlocksIdx::FindBlockByTimeLt(DateTime::Time t) const {
    auto it = _byTime.lower_bound({t, 0, nullptr});
    if (it == _byTime.begin())
        return ScheduleIter();
    return ScheduleIter((--it)->ref);
}

ScheduleIter ScheduleBlocksIdx::GetFirstBlockByTime() const {
    return _IterAt(_byTime.begin());
}

ScheduleIter ScheduleBlocksIdx::GetLastBlockByTime() const {
    return _byTime.empty() ? ScheduleIter() : ScheduleIter(_byTime.rbegin()->ref);
}

// Walks down from the highest id and stops at the first that is not temporary, which relies on
// temporary ids lying above the others. Of several matches the highest id wins.
ScheduleIter ScheduleBlocksIdx::FindTmpBlockByFillerId(std::wstring_view fillerId) const {
    for (auto it = _byId.rbegin(); it != _byId.rend() && IsBlockTmpId(it->first); ++it) {
        const auto& block = it->second.GetBlock();
        if (block && block->GetFillerBlockId() == fillerId)
            return ScheduleIter(&it->second);
    }
    return ScheduleIter();
}

ScheduleIter ScheduleBlocksIdx::FindElemByBlockIdAndInBlockId(uint64_t blockId, uint32_t inBlockId) const {
    const ScheduleIter block = FindBlockById(blockId);
    return block.IsEnd() ? block : block.FindElemById(inBlockId);
}

ScheduleIter ScheduleBlocksIdx::FindValidToLoadBlockByTimeGe(DateTime::Time t) const {
    const ScheduleIter first = FindBlockByTimeGe(t);
    // The block alone is not enough: the element the iterator stands on must be loadable too,
    // otherwise the search goes on from there. The result can lie any distance after t.
    if (first.IsEnd() || (first.IsValidToLoadBlock() && first.IsValidToLoadElem()))
        return first;
    return first.NextValidToLoadBlock();
}

ScheduleIter ScheduleBlocksIdx::FindValidToLoadBlockByTimeLt(DateTime::Time t) const {
    const ScheduleIter last = FindBlockByTimeLt(t);
    if (last.IsEnd() || (last.IsValidToLoadBlock() && last.IsValidToLoadElem()))
        return last;
    return last.PrevValidToLoadBlock();
}

// Covers blocks that start from `from` up to, but not including, `to`. The last position in
// schedule order wins, not the latest fixed time: with 10:05 on one element and 10:01 on a later
// one, the result is the later one with 10:01.
ScheduleIter ScheduleBlocksIdx::FindLastPlayedElem(DateTime::Time from, DateTime::Time to,
                                                   DateTime::Time* fixTime) const {
    ScheduleIter found;
    DateTime::Time foundTime;
    if (!_fixStartTimes.empty()) {
        // The key's day is the same for every position of one block: worked out once per block.
        const ScheduleBlockRef* keyBlock = nullptr;
        FixStartTimeKey key;
        for (ScheduleIter it = FindBlockByTimeGe(from); !it.IsEnd() && it.GetBlockTime() < to; ++it) {
            if (!it.GetElem())
                continue;
            if (it.GetBlockRef() != keyBlock) {
                keyBlock = it.GetBlockRef();
                key = FixStartTimeKey(it);
            }
            key.ElemId = it.GetElem()->GetInBlockId();
            if (auto t = GetFixStartTime(key)) {
                found = it;
                foundTime = *t;
            }
        }
    }
    // Written also when nothing was found, then with the zero time.
    if (fixTime != nullptr)
        *fixTime = foundTime;
    return found;
}

// Goes by the ids and not by the element pointer, so an element of a block object since replaced
// leads to the one indexed now.
ScheduleIter ScheduleBlocksIdx::FindElem(const ScheduleElemPtr& ptr) const {
    if (!ptr.IsValid())
        return ScheduleIter();
    const ScheduleIter block = FindBlockById(ptr.GetBlockId());
    return block.IsEnd() ? block : block.FindElemById(ptr.GetElem()->GetInBlockId());
}

ScheduleIter ScheduleBlocksIdx::FindBlock(const ScheduleElemPtr& ptr) const {
    return ptr.IsValid() ? FindBlockById(ptr.GetBlockId()) : ScheduleIter();
}

// True only when the list really changed, which lets the caller report just the changes. No time
// and a zero time both mean removal; removing an absent entry or setting the same time again gives
// false.
bool ScheduleBlocksIdx::SetFixStartTime(const FixStartTimeKey& key, std::optional<DateTime::Time> t) {
    if (!key.IsComplete())
        return false;
    const bool remove = !t || t->IsZero();
    const auto it = _fixStartTimes.find(key);
    if (it == _fixStartTimes.end()) {
        if (remove)
            return false;
        _fixStartTimes.emplace(key, *t);
        return true;
    }
    if (remove) {
        _fixStartTimes.erase(it);
        return true;
    }
    if (it->second == *t)
        return false;
    it->second = *t;
    return true;
}

std::optional<DateTime::Time> ScheduleBlocksIdx::GetFixStartTime(const FixStartTimeKey& key) const {
    const auto it = _fixStartTimes.find(key);
    if (it == _fixStartTimes.end())
        return std::nullopt;
    return it->second;
}

bool ScheduleBlocksIdx::SetInvalidScheduleItem(const FixStartTimeKey& key, const ScheduleItemInfo& info) {
    if (!key.IsComplete())
        return false;
    // The first info for a key stays; a repeated call keeps it and still returns true.
    _invalidItems.try_emplace(key, info);
    return true;
}

bool ScheduleBlocksIdx::IsScheduleItemInvalid(const FixStartTimeKey& key) const {
    return _invalidItems.find(key) != _invalidItems.end();
}

bool ScheduleBlocksIdx::GetStartTimes(DateTime::Time day, JSON::Value& json) const {
    json.SetTypeArray();
    unsigned long position = 0;
    // Block 0 and element 0 make the lowest key of the day, so the walk begins at its first entry.
    // `day` must equal the stored day exactly, that is, be a local midnight.
    for (auto it = _fixStartTimes.lower_bound(FixStartTimeKey(day, 0, 0));
         it != _fixStartTimes.end() && it->first.Day == day; ++it) {
        JSON::Value& entry = json[position++];
        entry.Clear();
        it->first.ToJson(entry, it->second);
    }
    return true;
}

bool ScheduleBlocksIdx::SetFixStartTimesFromBuffer(DateTime::Time day, const void* buffer, size_t length,
                                                   JSON::Value* stfx) {
    using schedule_blocks_idx::ReadLittleEndian;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    JSON::Value values;
    values.SetTypeArray();
    unsigned long changed = 0;
    // Only whole records are read: a length of 40 gives those at 0 and 16, and the last 8 bytes
    // are ignored. A null buffer gives none.
    for (size_t at = 0; bytes != nullptr && at + schedule_blocks_idx::kFixRecordSize <= length;
         at += schedule_blocks_idx::kFixRecordSize) {
        const auto elemId = ReadLittleEndian<uint32_t>(bytes + at);
        const auto blockId = ReadLittleEndian<uint32_t>(bytes + at + 4);
        const auto fileTime = ReadLittleEndian<int64_t>(bytes + at + 8);
        const FixStartTimeKey key(day, blockId, elemId);
        // A file time of 0 becomes the zero time, which removes the entry.
        const DateTime::Time t = fileTime == 0 ? DateTime::Time() : DateTime::Time::FromLocalFileTime(fileTime);
        // The call has to stand first in the condition: the time must be stored even when no
        // report is wanted.
        if (SetFixStartTime(key, t) && stfx != nullptr)
            key.ToJson(values[changed++], t);
    }
    // False does not mean that nothing changed when no report was asked for. With no change, the
    // caller's value is left untouched.
    if (stfx == nullptr || changed == 0)
        return false;
    stfx->Clear();
    stfx->SetTypeObject();
    (*stfx)[L"Values"] = std::move(values);
    (*stfx)[L"Date"] = DateTime::PutTime<wchar_t, false, false>(day.Utc(), L"%Y-%m-%d").ToString();
    return true;
}

// Keeps today and the two days before it: on a Wednesday the oldest kept day is Monday, and
// Sunday's entries go. Keys of later days stay as well.
size_t ScheduleBlocksIdx::PruneFixStartTimes(DateTime::Time now) {
    using schedule_blocks_idx::PreviousDayStart;
    const FixStartTimeKey oldest(PreviousDayStart(PreviousDayStart(now.DayStartLocal())), 0, 0);
    size_t removed = 0;
    // Generic because the two lists hold different value types. The entries are counted before the
    // erase, which invalidates the iterators to them.
    const auto prune = [&](auto& list) {
        const auto end = list.lower_bound(oldest);
        removed += static_cast<size_t>(std::distance(list.begin(), end));
        list.erase(list.begin(), end);
    };
    prune(_fixStartTimes);
    prune(_invalidItems);
    return removed;
}

}  // namespace VexoPlayer
