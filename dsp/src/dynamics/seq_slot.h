#pragma once

// A one-record hand-over from control threads to a processing thread that never waits: the
// writer publishes a whole record under a sequence count (odd while it writes), the reader takes
// a copy only when the count was even and unchanged across the copy, and otherwise tries again
// at its next sample. A record is thus never taken half-written, and the last one published is
// always taken. Writers exclude each other on the count (a writer waits only for another writer).
//
// The record lives in atomic words read and written with acquire and release order, so no copy
// is a data race and no fence is needed: a reader that sees a word of a newer record also sees
// the odd count stored before it.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace dsp {

template <class Record>
class SeqSlot {
    static_assert(std::is_trivially_copyable_v<Record>);
    static constexpr size_t kWords = (sizeof(Record) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

public:
    SeqSlot() {
        for (auto& w : _words)
            w.store(0, std::memory_order_relaxed);
    }
    SeqSlot(const SeqSlot&) = delete;
    SeqSlot& operator=(const SeqSlot&) = delete;

    // Control side.
    void Publish(const Record& record) {
        uint64_t buffer[kWords] = {};
        std::memcpy(buffer, &record, sizeof(Record));
        const uint64_t seq = BeginWrite();
        for (size_t i = 0; i < kWords; ++i)
            _words[i].store(buffer[i], std::memory_order_release);
        _seq.store(seq + 2, std::memory_order_release);
    }

    // Processing side: whether a record newer than `taken` was published (it may still be
    // being written).
    bool HasNew(uint64_t taken) const { return _seq.load(std::memory_order_relaxed) != taken; }

    // Processing side: true and the record in `out` when one newer than `taken` (the count of
    // the last record taken, 0 at first) could be copied whole; `taken` then holds its count.
    bool TakeIfNew(uint64_t& taken, Record& out) const {
        const uint64_t seq = _seq.load(std::memory_order_acquire);
        if (seq == taken || (seq & 1) != 0)
            return false;
        uint64_t buffer[kWords];
        for (size_t i = 0; i < kWords; ++i)
            buffer[i] = _words[i].load(std::memory_order_acquire);
        if (_seq.load(std::memory_order_relaxed) != seq)
            return false;
        std::memcpy(&out, buffer, sizeof(Record));
        taken = seq;
        return true;
    }

    // The count of the last record published (even), for a reader that adopts the record
    // otherwise (while nothing else runs).
    uint64_t Sequence() const { return _seq.load(std::memory_order_acquire) & ~uint64_t(1); }

private:
    uint64_t BeginWrite() {
        uint64_t seq = _seq.load(std::memory_order_relaxed);
        for (;;) {
            if ((seq & 1) != 0) {
                std::this_thread::yield();
                seq = _seq.load(std::memory_order_relaxed);
                continue;
            }
            if (_seq.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return seq;
        }
    }

    std::atomic<uint64_t> _seq{0};
    std::atomic<uint64_t> _words[kWords];
};

}  // namespace dsp
