#pragma once

// The local schedule in memory: every loaded block by id and by start time, the fixed start
// times of elements that have played, the schedule items the player could not use, and the
// file keeper that decides whether an element's file may be played.
//
// The id map owns one reference per block; the time order holds the same references keyed by
// block time and an insertion counter, so blocks of equal time keep the order in which they
// entered it and re-timing a block moves only its own node. A reference keeps its address while
// its block is indexed; iterators point at it.
//
// No lock: the index is changed and read on the brain thread only. The file-keeper pointer and
// the use-local-network flag are set once before any other thread sees the index.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "schedule/ScheduleIter.h"
#include "time/DateTime.h"

class IFileKeeper;

namespace JSON {
class Value;
}
namespace media {
class MediaElem;
class MediaElemsBlock;
}  // namespace media

namespace VexoPlayer {

class ScheduleBlocksIdx;
class ScheduleBlockRef;
class ScheduleElemPtr;

// The key of an element for fixed start times and invalid items: the local midnight of its
// block's day, the block's database id, the element's in-block id.
struct FixStartTimeKey {
    DateTime::Time Day;
    uint64_t BlockId = 0;
    uint32_t ElemId = 0;

    FixStartTimeKey() = default;
    FixStartTimeKey(DateTime::Time day, uint64_t blockId, uint32_t elemId)
        : Day(day), BlockId(blockId), ElemId(elemId) {}
    // All parts 0 at the end, element id 0 at a block-end position.
    explicit FixStartTimeKey(const ScheduleIter& it);

    bool IsComplete() const { return !Day.IsZero() && BlockId != 0 && ElemId != 0; }
    // {"Time": t as local wall-clock microseconds (left out for 0), "BlockId", "ElemId"}.
    void ToJson(JSON::Value& json, DateTime::Time t) const;

    auto operator<=>(const FixStartTimeKey&) const = default;
};

// Reserved for what is known of an invalid item; nothing of it is kept.
struct ScheduleItemInfo {};

// A node of the time order: the key held in the node itself, so that a search compares
// without visiting the references.
struct ScheduleBlockTimeKey {
    DateTime::Time time;
    uint64_t order = 0;  // insertion counter: equal times stay in the order they came
    ScheduleBlockRef* ref = nullptr;

    bool operator<(const ScheduleBlockTimeKey& other) const {
        return time != other.time ? time < other.time : order < other.order;
    }
};

class ScheduleBlockRef {
public:
    ScheduleBlockRef(ScheduleBlocksIdx* index, DateTime::Time blockTime, uint64_t id,
                     std::shared_ptr<media::MediaElemsBlock> block);
    ScheduleBlockRef(const ScheduleBlockRef&) = delete;
    ScheduleBlockRef& operator=(const ScheduleBlockRef&) = delete;

    const ScheduleBlockRef* NextBlock() const;
    const ScheduleBlockRef* PrevBlock() const;
    DateTime::Time GetBlockTime() const { return _blockTime; }
    const std::shared_ptr<media::MediaElemsBlock>& GetBlock() const { return _block; }
    uint64_t GetId() const { return _id; }
    const ScheduleBlocksIdx* GetIndex() const { return _index; }

private:
    friend class ScheduleBlocksIdx;
    using TimeOrder = std::set<ScheduleBlockTimeKey>;

    TimeOrder::iterator _place;
    DateTime::Time _blockTime;
    std::shared_ptr<media::MediaElemsBlock> _block;
    uint64_t _id;
    ScheduleBlocksIdx* _index;
};

class ScheduleBlocksIdx {
public:
    static constexpr uint64_t kFirstTmpId = 4294967296ull;

    ScheduleBlocksIdx();
    ~ScheduleBlocksIdx();
    ScheduleBlocksIdx(const ScheduleBlocksIdx&) = delete;
    ScheduleBlocksIdx& operator=(const ScheduleBlocksIdx&) = delete;

    // Enters a block or, for an indexed id, re-times it (after the blocks of the new time) and
    // replaces its block object. A null block is ignored.
    void Add(DateTime::Time blockTime, uint64_t id, std::shared_ptr<media::MediaElemsBlock> block);
    // An id that is not indexed changes nothing.
    void Del(uint64_t id);
    size_t Size() const { return _byId.size(); }
    // Any thread: the size after the latest Add or Del, so that a reader can see an empty index
    // without a round trip to the thread that owns it.
    size_t PublishedSize() const { return _publishedSize.load(std::memory_order_acquire); }

    uint64_t GenerateBlockTmpId() { return _nextTmpId++; }
    static bool IsBlockTmpId(uint64_t id) { return id >= kFirstTmpId; }

    void SetFileKeeper(IFileKeeper* keeper) { _fileKeeper = keeper; }
    IFileKeeper* GetFileKeeper() const { return _fileKeeper; }
    void SetUseLocalNetwork(bool use) { _useLocalNetwork = use; }
    bool GetUseLocalNetwork() const { return _useLocalNetwork; }

    // The block exists, its behaviour is not Repeat and its auto-block flag 0x40 is clear.
    static bool IsMediaBlockValidToPlay(const media::MediaElemsBlock* block);
    static bool IsMediaBlockValidToLoad(const media::MediaElemsBlock* block);
    // Retransmission elements always; others need a path the file keeper accepts, and a local
    // copy unless the local network may be used. Safe from any thread.
    bool IsMediaElemValidToPlay(const media::MediaElem* elem) const;

    // On the first element of the block found, or the end iterator.
    ScheduleIter FindBlockById(uint64_t id) const;
    ScheduleIter FindBlockByTimeGe(DateTime::Time t) const;
    // The last block that starts before t.
    ScheduleIter FindBlockByTimeLt(DateTime::Time t) const;
    ScheduleIter GetFirstBlockByTime() const;
    ScheduleIter GetLastBlockByTime() const;
    // Among temporary blocks only, the highest id whose filler block id is `fillerId`.
    ScheduleIter FindTmpBlockByFillerId(std::wstring_view fillerId) const;

    ScheduleIter FindElemByBlockIdAndInBlockId(uint64_t blockId, uint32_t inBlockId) const;
    ScheduleIter FindValidToLoadBlockByTimeGe(DateTime::Time t) const;
    ScheduleIter FindValidToLoadBlockByTimeLt(DateTime::Time t) const;
    // The last element with a fixed start time among blocks starting in [from, to); `fixTime`
    // receives its time, or 0.
    ScheduleIter FindLastPlayedElem(DateTime::Time from, DateTime::Time to, DateTime::Time* fixTime = nullptr) const;

    ScheduleIter FindElem(const ScheduleElemPtr& ptr) const;
    ScheduleIter FindBlock(const ScheduleElemPtr& ptr) const;

    // Fixed start times: true when the list changed; an incomplete key never changes it, an
    // empty or zero time removes the entry.
    bool SetFixStartTime(const FixStartTimeKey& key, std::optional<DateTime::Time> t);
    std::optional<DateTime::Time> GetFixStartTime(const FixStartTimeKey& key) const;
    bool IsFixStartTime(const FixStartTimeKey& key) const { return GetFixStartTime(key).has_value(); }
    // False only for an incomplete key; an entry already there stays.
    bool SetInvalidScheduleItem(const FixStartTimeKey& key, const ScheduleItemInfo& info);
    bool IsScheduleItemInvalid(const FixStartTimeKey& key) const;
    bool HasFixStartTimesOrInvalidItems() const { return !_fixStartTimes.empty() || !_invalidItems.empty(); }
    // `json` becomes an array (another kind throws JSON::Exception) and gets, from position 0,
    // the fixed start times of exactly that day (a local midnight) in key order. Always true.
    bool GetStartTimes(DateTime::Time day, JSON::Value& json) const;
    // Applies a day's buffer of 16-byte little-endian records (element id, block id, local file
    // time; bytes past the last whole record ignored; file time 0 removes). With `stfx` given
    // and at least one entry changed, fills it with "Values" (the changes in order) and "Date"
    // ("%Y-%m-%d" local) and returns true: the "stfx" notification to send.
    bool SetFixStartTimesFromBuffer(DateTime::Time day, const void* buffer, size_t length, JSON::Value* stfx);
    // Removes fixed start times and invalid items of days before the day before yesterday of
    // `now`; returns how many went. The schedule controller calls it hourly.
    size_t PruneFixStartTimes(DateTime::Time now);

private:
    friend class ScheduleBlockRef;
    friend class ScheduleIter;
    using TimeOrder = ScheduleBlockRef::TimeOrder;

    ScheduleIter _IterAt(TimeOrder::const_iterator it) const;

    std::map<uint64_t, ScheduleBlockRef> _byId;
    TimeOrder _byTime;
    std::map<FixStartTimeKey, DateTime::Time> _fixStartTimes;
    std::map<FixStartTimeKey, ScheduleItemInfo> _invalidItems;
    IFileKeeper* _fileKeeper = nullptr;
    bool _useLocalNetwork = true;
    uint64_t _nextTmpId = kFirstTmpId;
    uint64_t _nextOrder = 0;
    std::atomic<size_t> _publishedSize{0};
};

}  // namespace VexoPlayer
