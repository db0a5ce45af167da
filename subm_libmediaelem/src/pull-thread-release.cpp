#include "pull-thread-release.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "_libmediaelem-init.h"
#include "debuglog/RtLog.h"

namespace media::impl {

namespace {

const LibraryInitTerm pull_thread_release_library_holder;

// References waiting to be dropped at most; a power of two. A pull hands over one or two at a
// time and the release thread empties the slots within a wake-up.
constexpr uint64_t kPullReleaseSlots = 256;
// The release thread sleeps until a pull hands something over (the waker loses no wake-up), and
// this long at most.
constexpr uint32_t kPullReleaseSleepMs = 1000;

std::atomic<uint64_t> pull_release_in_place{0};

// A bounded ring of many producers (the pulling threads) and one consumer (the release thread):
// a producer claims a slot with one compare-and-swap and publishes it with one release store.
class PullThreadReleaser {
public:
    PullThreadReleaser() {
        for (uint64_t i = 0; i < kPullReleaseSlots; ++i)
            _cells[i].sequence.store(i, std::memory_order_relaxed);
        _thread = std::thread([this] { _Run(); });
    }
    ~PullThreadReleaser() {
        _stop.store(true, std::memory_order_release);
        _waker.Wake();
        _thread.join();
        _DropAll();
    }
    PullThreadReleaser(const PullThreadReleaser&) = delete;
    PullThreadReleaser& operator=(const PullThreadReleaser&) = delete;

    bool Push(std::shared_ptr<IMediaSource>& source) noexcept {
        uint64_t position = _enqueue.load(std::memory_order_relaxed);
        Cell* cell = nullptr;
        for (;;) {
            cell = &_cells[position & (kPullReleaseSlots - 1)];
            const uint64_t sequence = cell->sequence.load(std::memory_order_acquire);
            const int64_t difference = int64_t(sequence) - int64_t(position);
            if (difference == 0) {
                if (_enqueue.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                    break;
            } else if (difference < 0) {
                return false;  // full
            } else {
                position = _enqueue.load(std::memory_order_relaxed);
            }
        }
        // The slot's own reference was moved out by the release thread: this drops nothing.
        cell->source = std::move(source);
        cell->sequence.store(position + 1, std::memory_order_release);
        // A fence and a load; a system call only when the release thread sleeps.
        _waker.WakeForRecord();
        return true;
    }

    bool WaitForReleases(int64_t limitMs) {
        const uint64_t target = _enqueue.load(std::memory_order_acquire);
        std::unique_lock lock(_mutex);
        return _doneCv.wait_for(lock, std::chrono::milliseconds(limitMs),
                                [&] { return _released.load(std::memory_order_acquire) >= target; });
    }

private:
    struct Cell {
        std::atomic<uint64_t> sequence{0};
        std::shared_ptr<IMediaSource> source;
    };

    void _Run() {
        for (;;) {
            _DropAll();
            {
                // Under the mutex, so that a waiter between its look and its wait is not missed.
                std::lock_guard lock(_mutex);
            }
            _doneCv.notify_all();
            if (_stop.load(std::memory_order_acquire))
                return;
            _waker.Announce(true);
            // One more look after the announcement: a reference published before it is seen here,
            // one published after it wakes the sleep.
            if (_HasWork() || _stop.load(std::memory_order_acquire))
                _waker.Cancel();
            else
                _waker.Sleep(kPullReleaseSleepMs);
        }
    }

    bool _HasWork() const {
        return _cells[_dequeue & (kPullReleaseSlots - 1)].sequence.load(std::memory_order_acquire) == _dequeue + 1;
    }

    // Consumer side: the release thread, or the destructor once the thread has ended.
    void _DropAll() {
        for (;;) {
            Cell& cell = _cells[_dequeue & (kPullReleaseSlots - 1)];
            if (cell.sequence.load(std::memory_order_acquire) != _dequeue + 1)
                return;
            std::shared_ptr<IMediaSource> source = std::move(cell.source);
            cell.sequence.store(_dequeue + kPullReleaseSlots, std::memory_order_release);
            ++_dequeue;
            source.reset();
            _released.fetch_add(1, std::memory_order_release);
        }
    }

    std::array<Cell, kPullReleaseSlots> _cells;
    std::atomic<uint64_t> _enqueue{0};
    uint64_t _dequeue = 0;  // consumer only
    std::atomic<uint64_t> _released{0};
    rtlog::Waker _waker;
    std::mutex _mutex;  // only the waits for releases
    std::condition_variable _doneCv;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

std::atomic<PullThreadReleaser*> pull_thread_releaser{nullptr};

// Made on the first start and ended with the other statics of the process: made after the
// library's own holders, it ends before them, so what it drops last still finds the library.
struct PullThreadReleaserOwner {
    PullThreadReleaserOwner() { pull_thread_releaser.store(&releaser, std::memory_order_release); }
    ~PullThreadReleaserOwner() { pull_thread_releaser.store(nullptr, std::memory_order_release); }
    PullThreadReleaser releaser;
};

}  // namespace

void ReleaseOffPullThreadStart() {
    static PullThreadReleaserOwner owner;
}

void ReleaseOffPullThread(std::shared_ptr<IMediaSource>&& source) noexcept {
    if (!source)
        return;
    // Shared with another holder, it frees nothing here.
    if (source.use_count() > 1) {
        source.reset();
        return;
    }
    PullThreadReleaser* releaser = pull_thread_releaser.load(std::memory_order_acquire);
    if (releaser && releaser->Push(source))
        return;
    pull_release_in_place.fetch_add(1, std::memory_order_relaxed);
    source.reset();
}

uint64_t ReleasedOnPullThreadCount() noexcept {
    return pull_release_in_place.load(std::memory_order_relaxed);
}

bool WaitForPullThreadReleases(int64_t limitMs) {
    PullThreadReleaser* releaser = pull_thread_releaser.load(std::memory_order_acquire);
    return !releaser || releaser->WaitForReleases(limitMs);
}

}  // namespace media::impl
