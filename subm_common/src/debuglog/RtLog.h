#pragma once

// Logging from threads that must never block: audio callbacks, the sync clock, render and
// device threads. Such a thread does not queue records through the debug log's lock; it writes
// them into a process-wide ring of fixed-size slots that the process log's writer thread
// drains and writes as ordinary records, stamped with the caller's time and thread id. A writer
// that has gone to sleep for want of records is woken by the first record after it (a flag and,
// only then, one futex wake that never blocks).
//
// How a real-time thread uses it:
//
//     rtlog::MarkThisThreadRealtime();             // once, first thing on the thread (threads
//                                                  // raised by MakeCurrentThreadRealtime and the
//                                                  // pool's real-time threads are marked already)
//     rtlog::Write(1, "render %s: %d frames late", name, late);
//
// - The level comes first and is compared before anything else: a record above the log's
//   level costs one relaxed atomic load and formats nothing.
// - The format is a literal checked against the arguments at compile time, as string_format's.
//   It is formatted by the C library straight into the claimed slot: no allocation, no lock,
//   no system call. Texts are narrow (UTF-8); pass no wide texts ("%ls" depends on the locale).
//   A text longer than a slot (kTextBytes) is cut and ends in kCutMarker.
// - A full ring drops the record and counts it; the writer then logs how many were lost.
// - On a marked thread the debug log's own LogRecord calls go into the ring as well, and a
//   lock guard's "LOCK: " record is built in a fixed buffer: neither allocates nor takes the
//   log's lock there (the caller's own texts, if it makes a std::wstring, still allocate: a
//   real-time thread uses rtlog::Write).
//
// The ring is multi-producer, multi-consumer and lock-free (one compare-and-swap to claim a
// slot, one release store to publish it).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/string_format.h"

namespace rtlog {

// How a consumer of records sleeps while there is nothing to write, and how producers wake it
// without a lock. The consumer announces its sleep, looks for work once more, then sleeps; a
// producer, once its record is published, looks at the announcement (a fence and a load) and
// only when it finds one takes it back and wakes the consumer (one system call that never
// blocks). Either the consumer sees the record or the producer sees the announcement.
//
// A consumer may announce for every producer or only for those that queue under its lock (its
// short pauses between bursts, which producers that must not cost anything shared sleep
// through). Sleep is bounded in any case.
class Waker {
public:
    // Consumer: announces the sleep; then it looks for work once more and calls Sleep, or
    // Cancel when it found some.
    void Announce(bool everyProducer) noexcept;
    void Cancel() noexcept { _word.store(kAwake, std::memory_order_relaxed); }
    // Consumer: sleeps until woken or for `ms` at most; at once when woken since Announce.
    void Sleep(uint32_t ms) noexcept;
    // Producer of a ring or spool record, after publishing it: wakes a consumer announced for
    // every producer. Real-time threads may call it.
    void WakeForRecord() noexcept;
    // Producer under the consumer's lock (queued records, a stop, a rotation), after its change:
    // wakes a consumer announced for any producer.
    void Wake() noexcept;
    // A consumer is announced for every producer (asleep, or about to be).
    bool AnnouncedForEveryProducer() const noexcept {
        return _word.load(std::memory_order_acquire) == kEveryProducer;
    }

private:
    static constexpr uint32_t kAwake = 0;
    static constexpr uint32_t kQueueProducers = 1;
    static constexpr uint32_t kEveryProducer = 2;
    void _WakeUp() noexcept;
    std::atomic<uint32_t> _word{kAwake};
};

// Bytes of text one record holds, its terminating NUL included.
inline constexpr size_t kTextBytes = 240;
// Ends a text that did not fit.
inline constexpr std::string_view kCutMarker = "...[cut]";
// Slots of the process ring.
inline constexpr size_t kProcessRingSlots = 1024;

// One record as it leaves the ring.
struct Record {
    int64_t TimeNs = 0;  // wall clock, as DateTime::Now
    uint32_t ThreadId = 0;
    int32_t Level = -1;
    uint32_t Length = 0;  // bytes of Text, without the NUL
    uint64_t Tag = 0;     // the pushing code's own value (the debug log's record limit)
    char Text[kTextBytes] = {};
};

class Ring {
public:
    // `slots` is rounded up to a power of two (at least 2). The memory is allocated here, once.
    // Each record pushed wakes `consumer` (if any) when it sleeps for every producer.
    explicit Ring(size_t slots, Waker* consumer = nullptr);
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Copies the text (cut when longer than a slot); false, and counted as dropped, when full.
    // A time of 0 stamps the record with the wall clock now.
    bool Push(int32_t level, std::string_view utf8, int64_t timeNs = 0) noexcept;
    // The wide text encoded as UTF-8 into the slot.
    bool Push(int32_t level, std::wstring_view text, int64_t timeNs = 0, uint64_t tag = 0) noexcept;
    // printf-style formatting into the slot (arguments already promoted).
    bool PushFormat(int32_t level, const char* format, ...) noexcept;

    // Takes the oldest record, and its position in the order of claims; false when the ring is
    // empty or its oldest record is still being written.
    bool Pop(Record& out, uint64_t* position = nullptr) noexcept;
    // Slots claimed so far: every record at a lower position was claimed before this call.
    uint64_t Claimed() const noexcept { return _enqueue.load(); }
    // False only when nothing is claimed and not yet taken.
    bool MaybeNonEmpty() const noexcept { return _enqueue.load() != _dequeue.load(); }
    // Records dropped since the last call.
    uint64_t TakeDropped() noexcept { return _dropped.exchange(0, std::memory_order_relaxed); }
    size_t Capacity() const { return _mask + 1; }

private:
    struct Slot;
    Slot* _Claim() noexcept;
    // Hands the slot to the consumer and wakes it if it sleeps.
    void _Publish(Slot* slot) noexcept;

    Slot* _slots;
    size_t _mask;
    Waker* const _consumer;
    alignas(64) std::atomic<uint64_t> _enqueue{0};
    alignas(64) std::atomic<uint64_t> _dequeue{0};
    alignas(64) std::atomic<uint64_t> _dropped{0};
};

// The ring of the process: what Write fills and the process log drains.
Ring& ProcessRing();
// What the writer of the log that drains the process ring sleeps on.
Waker& ProcessRingConsumer();

// Records whose level is above this are dropped at once; the log that drains the process ring
// keeps it equal to its own level.
void SetLevel(int32_t level) noexcept;
int32_t GetLevel() noexcept;

// Marks (or unmarks) the calling thread as one that must not block.
void MarkThisThreadRealtime(bool realtime = true) noexcept;
bool IsRealtimeThread() noexcept;

// The kernel id of the calling thread, cached (and renewed in a forked child).
uint32_t CurrentThreadId() noexcept;

// Bytes of the UTF-8 form of a wide text (as Ring::Push encodes it).
size_t Utf8Length(std::wstring_view text) noexcept;

// The wide text as UTF-8 (surrogate pairs joined, a lone half as U+FFFD), as Ring::Push encodes
// it, into out[0, room): the bytes written; `complete` is false when the text did not fit, and
// out then holds its longest prefix of whole characters that does.
size_t EncodeUtf8(std::wstring_view text, char* out, size_t room, bool& complete) noexcept;

namespace detail {
extern std::atomic<int32_t> g_level;
}

template <class... Args>
inline void Write(int32_t level, FormatLiteral<Args...> format, Args... args) noexcept {
    if (level > detail::g_level.load(std::memory_order_relaxed))
        return;
    ProcessRing().PushFormat(level, format.get(), string_format_detail::PassArg(args)...);
}

}  // namespace rtlog
