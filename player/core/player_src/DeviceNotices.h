#pragma once

// What the player's device threads report to the player controller's queue "PlayerCtrl": a
// source the timeline mixer removed by itself (an element that played to its end or its cut), a
// DTMF text a live channel's detector recognised, a live channel's silence change. A device
// thread must not allocate, lock or wait, so it writes the notice into a fixed ring of slots
// (made once, here) and wakes a small relay thread with a semaphore post; the relay posts one
// event to "PlayerCtrl", which takes every notice out of the ring.
//
//     DeviceNotices notices(256, [&] { queue->OnEvent(drainEvent); });   // control thread
//     mixerInfo.OnSourceRemoved = notices.SourceRemovedCallback();
//     ... "PlayerCtrl", on the drain event and on any other:
//     DeviceNotice notice;
//     while (notices.Pop(notice)) { ... }   // the source's reference is dropped here
//
// The ring takes several producers (every device thread of a render) and one consumer (the
// queue's worker, or the controlling thread once the queue has stopped). A full ring drops the
// notice and counts it; the consumer learns of lost removals with TakeLostRemovals and looks at
// the mixer itself. The removed source's reference moves into the slot, so it is released on
// the consumer's thread: the mixer hands the callback a copy and keeps its own reference until
// the callback has returned, so a copy dropped for a full ring is never the last one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <semaphore.h>

#include "time/DateTime.h"

namespace media {
class IMediaSource;
}

namespace VexoPlayer {

struct DeviceNotice {
    enum class Kind : uint8_t { SourceRemoved, Dtmf, Silence };
    // Bytes a DTMF text keeps; a longer one is cut (the detector's patterns are a few keys).
    static constexpr size_t kTextBytes = 64;

    Kind What = Kind::SourceRemoved;
    std::shared_ptr<media::IMediaSource> Source;  // SourceRemoved
    DateTime::Time When;                          // when the device thread reported it
    int32_t Channel = 0;  // Dtmf: the channel's number; Silence: its index in the stored list
    bool Silent = false;  // Silence
    uint8_t TextLength = 0;
    char Text[kTextBytes] = {};

    std::string TextString() const { return std::string(Text, TextLength); }
};

class DeviceNotices {
public:
    // `slots` is rounded up to a power of two (at least 2). `wake` runs on the relay thread,
    // once for one or more notices pushed since its last run.
    DeviceNotices(size_t slots, std::function<void()> wake);
    // Stops the relay; notices still in the ring are dropped here.
    ~DeviceNotices();
    DeviceNotices(const DeviceNotices&) = delete;
    DeviceNotices& operator=(const DeviceNotices&) = delete;

    // ---- device threads: no allocation, no lock; false (counted) when the ring is full.
    bool PushSourceRemoved(std::shared_ptr<media::IMediaSource>&& source) noexcept;
    bool PushDtmf(int32_t number, std::string_view text) noexcept;
    bool PushSilence(uint32_t index, bool silent) noexcept;
    // The callbacks to install in the graph; this object outlives every graph they go into.
    std::function<void(std::shared_ptr<media::IMediaSource>)> SourceRemovedCallback();
    std::function<void(int32_t number, const std::string& text)> DtmfCallback();
    std::function<void(uint32_t index, bool silent)> SilenceCallback();

    // ---- the consumer
    // The oldest notice; false when the ring is empty or its oldest notice is still being written.
    bool Pop(DeviceNotice& out) noexcept;
    // Removals and other notices lost to a full ring since the last call.
    uint64_t TakeLostRemovals() noexcept { return _lostRemovals.exchange(0, std::memory_order_relaxed); }
    uint64_t TakeLostOthers() noexcept { return _lostOthers.exchange(0, std::memory_order_relaxed); }
    size_t Capacity() const { return _mask + 1; }

private:
    struct Cell;
    // Claims a slot, lets `fill` write it, publishes it and wakes the relay; a full ring counts
    // the notice in `lost`.
    template <class Fill>
    bool _Push(std::atomic<uint64_t>& lost, Fill&& fill) noexcept;
    void _Relay();

    std::unique_ptr<Cell[]> _cells;
    size_t _mask;
    alignas(64) std::atomic<uint64_t> _enqueue{0};
    alignas(64) uint64_t _dequeue = 0;  // consumer only
    std::atomic<uint64_t> _lostRemovals{0};
    std::atomic<uint64_t> _lostOthers{0};
    std::function<void()> _wake;
    sem_t _semaphore;
    std::atomic<bool> _stop{false};
    std::thread _relay;
};

}  // namespace VexoPlayer
