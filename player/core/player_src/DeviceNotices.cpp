/*
 * Carries notices from several threads to one consumer through a lock-free ring in which every
 * cell has a sequence number. For ring position p, Sequence p means free to write, p + 1 means
 * published, and p + capacity means read and free for the next lap. A push also posts the
 * semaphore; the relay thread folds the pending posts into one _wake call, after which the
 * consumer calls Pop until it returns false.
 */
#include "DeviceNotices.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <pthread.h>

#include "media-graph-interfaces.h"

namespace VexoPlayer {

namespace device_notices {

// A power of two lets "position & _mask" stand in for a modulo: 5 slots become 8, and 0 or 1
// become 2.
size_t RoundedSlots(size_t slots) {
    size_t n = 2;
    while (n < slots)
        n <<= 1;
    return n;
}

}  // namespace device_notices

// Notice is plain data without a lock; the release store and acquire load of Sequence make it
// visible to the other side.
struct DeviceNotices::Cell {
    std::atomic<uint64_t> Sequence{0};
    DeviceNotice Notice;
};

DeviceNotices::DeviceNotices(size_t slots, std::function<void()> wake)
    : _cells(new Cell[device_notices::RoundedSlots(slots)]),
      _mask(device_notices::RoundedSlots(slots) - 1),
      _wake(std::move(wake)) {
    // Cell i starts free for position i. Relaxed stores are enough, because the relay thread
    // starts last, after the cells and the semaphore are ready.
    for (size_t i = 0; i <= _mask; ++i)
        _cells[i].Sequence.store(i, std::memory_order_relaxed);
    sem_init(&_semaphore, 0, 0);
    _relay = std::thread([this] { _Relay(); });
}

DeviceNotices::~DeviceNotices() {
    // The flag is set before the post, so the relay woken by it sees the flag and returns without
    // calling _wake.
    _stop.store(true);
    sem_post(&_semaphore);
    _relay.join();
    sem_destroy(&_semaphore);
    DeviceNotice dropped;
    while (Pop(dropped))
        dropped.Source.reset();
}

template <class Fill>
bool DeviceNotices::_Push(std::atomic<uint64_t>& lost, Fill&& fill) noexcept {
    uint64_t position = _enqueue.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
        cell = &_cells[position & _mask];
        const uint64_t sequence = cell->Sequence.load(std::memory_order_acquire);
        // Zero means free, negative means the last lap's notice is still there, positive means
        // another producer took this position. With 4 slots, position 4 maps to cell 0; if that
        // still holds Sequence 1, the difference is -3 and the ring is full.
        const int64_t difference = int64_t(sequence) - int64_t(position);
        if (difference == 0) {
            // A failed exchange loads the current value into position, so the loop retries with
            // the right cell.
            if (_enqueue.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                break;
        } else if (difference < 0) {
            // Full: counted first, then the consumer is woken all the same, so that it drains
            // and learns of the loss.
            lost.fetch_add(1, std::memory_order_relaxed);
            sem_post(&_semaphore);
            return false;
        } else {
            position = _enqueue.load(std::memory_order_relaxed);
        }
    }
    fill(cell->Notice);
    // This must follow fill: once the consumer sees position + 1 it reads the notice.
    cell->Sequence.store(position + 1, std::memory_order_release);
    // A semaphore post neither locks nor allocates (it may be called from a signal handler).
    sem_post(&_semaphore);
    return true;
}

bool DeviceNotices::PushSourceRemoved(std::shared_ptr<media::IMediaSource>&& source) noexcept {
    const DateTime::Time now = DateTime::Now();
    return _Push(_lostRemovals, [&](DeviceNotice& notice) {
        notice.What = DeviceNotice::Kind::SourceRemoved;
        // The slot's own reference was moved out by the consumer: this frees nothing.
        notice.Source = std::move(source);
        notice.When = now;
    });
}

bool DeviceNotices::PushDtmf(int32_t number, std::string_view text) noexcept {
    const DateTime::Time now = DateTime::Now();
    return _Push(_lostOthers, [&](DeviceNotice& notice) {
        notice.What = DeviceNotice::Kind::Dtmf;
        notice.When = now;
        notice.Channel = number;
        notice.TextLength = uint8_t(std::min(text.size(), DeviceNotice::kTextBytes));
        std::memcpy(notice.Text, text.data(), notice.TextLength);
    });
}

bool DeviceNotices::PushSilence(uint32_t index, bool silent) noexcept {
    const DateTime::Time now = DateTime::Now();
    return _Push(_lostOthers, [&](DeviceNotice& notice) {
        notice.What = DeviceNotice::Kind::Silence;
        notice.When = now;
        notice.Channel = int32_t(index);
        notice.Silent = silent;
    });
}

std::function<void(std::shared_ptr<media::IMediaSource>)> DeviceNotices::SourceRemovedCallback() {
    return [this](std::shared_ptr<media::IMediaSource> source) {
        if (source)
            PushSourceRemoved(std::move(source));
    };
}

std::function<void(int32_t, const std::string&)> DeviceNotices::DtmfCallback() {
    return [this](int32_t number, const std::string& text) { PushDtmf(number, text); };
}

std::function<void(uint32_t, bool)> DeviceNotices::SilenceCallback() {
    return [this](uint32_t index, bool silent) { PushSilence(index, silent); };
}

bool DeviceNotices::Pop(DeviceNotice& out) noexcept {
    Cell& cell = _cells[_dequeue & _mask];
    if (cell.Sequence.load(std::memory_order_acquire) != _dequeue + 1)
        return false;
    out.What = cell.Notice.What;
    out.Source = std::move(cell.Notice.Source);
    out.When = cell.Notice.When;
    out.Channel = cell.Notice.Channel;
    out.Silent = cell.Notice.Silent;
    out.TextLength = cell.Notice.TextLength;
    std::memcpy(out.Text, cell.Notice.Text, cell.Notice.TextLength);
    // Frees the cell for the next lap, so it must come after the last read of the notice. With 4
    // slots, position 0 stores 4.
    cell.Sequence.store(_dequeue + _mask + 1, std::memory_order_release);
    ++_dequeue;
    return true;
}

void DeviceNotices::_Relay() {
    pthread_setname_np(pthread_self(), "PlayerCtrlWake");
    for (;;) {
        while (sem_wait(&_semaphore) != 0 && errno == EINTR) {
        }
        // One wake-up for every notice pushed so far.
        while (sem_trywait(&_semaphore) == 0) {
        }
        if (_stop.load())
            return;
        if (_wake)
            _wake();
    }
}

}  // namespace VexoPlayer
