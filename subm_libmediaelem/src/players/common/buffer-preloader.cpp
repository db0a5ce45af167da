#include "players/common/buffer-preloader.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"
#include "audio-codec-type.h"
#include "audio-position.h"
#include "debuglog/IDebugLog.h"
#include "debuglog/UsageCounter.h"
#include "env/Environment.h"
#include "errors/ErrInfo.h"
#include "media-buffer.h"
#include "os/MyThread.h"
#include "pull-deadline.h"
#include "text/string_format.h"
#include "video-codec-type.h"
#include "workflow/BackgroundWorker.h"

namespace media {

namespace {

const impl::LibraryInitTerm buffer_preloader_library_holder;

// A pull that waits on an empty queue asks for a refill again this often, so that a request
// the refill side missed cannot leave it waiting for ever.
constexpr std::chrono::milliseconds kBufferPreloaderRerequest{100};
// The longest a pull waits on an empty queue when its thread set no earlier deadline.
constexpr std::chrono::seconds kBufferPreloaderPullWaitLimit{5};
// A waiting pull whose request the worker could not take at once (its lock was held) offers it
// again after this long.
constexpr std::chrono::milliseconds kBufferPreloaderRepost{1};
constexpr uint64_t kBufferPreloaderWorkerThreads = 2;
// A finite source is refilled once its queue has fallen this fraction of a threshold below it,
// so that a refill is woken for a few pulls rather than for every one.
constexpr uint64_t kBufferPreloaderLowWaterDivisor = 16;
constexpr int32_t kBufferPreloaderWorkerPriorityOffset = -10;

// The shared worker: made by the start-up hook, its threads started on first use.
std::mutex g_preloadersWorkerMutex;

// Never destroyed itself: the library's last holder (and with it the shut-down hook) may go
// after this file's static objects.
std::shared_ptr<os::BackgroundWorker>& PreloadersBackgroundWorkerPtr() {
    static auto* const worker = new std::shared_ptr<os::BackgroundWorker>();
    return *worker;
}

std::shared_ptr<os::BackgroundWorker> PreloadersWorkerWithThreads() {
    std::lock_guard lock(g_preloadersWorkerMutex);
    if (PreloadersBackgroundWorkerPtr() && !PreloadersBackgroundWorkerPtr()->Started())
        PreloadersBackgroundWorkerPtr()->StartRealtimeThreads(kBufferPreloaderWorkerThreads, os::DispatchRealtimeFifo,
                                                              kBufferPreloaderWorkerPriorityOffset);
    return PreloadersBackgroundWorkerPtr();
}

// The own refill thread sleeps on its wake word; the futex costs the waker a system call only
// when the thread is asleep.
void PreloaderFutexWait(std::atomic<uint32_t>& word, uint32_t asleep) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, asleep, nullptr, nullptr, 0);
}

void PreloaderFutexWake(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Reads a word of the refill side after a pull's take, ordered against that side's
// read-modify-write of the word and its look at the queue after it (see _RequestRefill).
uint32_t PreloaderOrderedLoad(std::atomic<uint32_t>& word) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not take fences: its builds read with a read-modify-write, which is
    // ordered the same way at the price of the cache line.
    return word.fetch_add(0);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return word.load(std::memory_order_relaxed);
#endif
}

uint64_t PreloaderThresholdMicros(double seconds) {
    return seconds > 0.0 ? uint64_t(seconds * 1000000.0) : 0;
}

}  // namespace

class BufferPreloader final : public IBufferPreloader {
public:
    explicit BufferPreloader(const BufferPreloaderInfo& info);
    ~BufferPreloader() override;
    BufferPreloader(const BufferPreloader&) = delete;
    BufferPreloader& operator=(const BufferPreloader&) = delete;

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
    void Reset() override;
    void ClearProcessingState() override {}
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
    std::shared_ptr<IMediaSource> QueryMediaSource() const override;
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}
    // Only a finite source that has ended and been drained is the end; a pull that gave up
    // waiting is not.
    bool HasEnded() override { return _hasSource.load() && _fillState.load() == Ended && !_HasQueued(); }

    // One slot of the queue, a cache line of its own: the buffer's parts without MediaBuffer's
    // table pointer, so that a pull reads and clears one line.
    struct alignas(64) QueueItem {
        AudioBufferPtr audio;
        VideoBufferPtr video;
        MediaStreamID streamId;
        int64_t durationMicros = 0;
        // The disconnect count when the buffer was read: a Reset after that read discards it.
        uint64_t generation = 0;
    };
    static_assert(sizeof(QueueItem) == 64);
    static constexpr size_t kQueueBlockItems = 64;
    // The queue is a chain of blocks of consecutive slots, so that a pull reads the slot after
    // the last one and the refill writes them in the same order. Blocks are made on the refill
    // side only and reused there once the pulls have left them, so a pull never allocates or
    // frees one; they live as long as the preloader (the usage count of "QueueItem" is the
    // slots of the most blocks ever in use at once).
    struct QueueBlock {
        QueueItem items[kQueueBlockItems];
        std::atomic<QueueBlock*> next{nullptr};
        std::vector<cmn::UsageCounter<QueueItem>> usage;
        QueueBlock() : usage(kQueueBlockItems, cmn::UsageCounter<QueueItem>("QueueItem")) {}
    };

private:
    enum FillState : int32_t { Filling = 0, SourceDry = 1, Ended = 2 };
    static constexpr int32_t kFiniteMode = 0;
    static constexpr int32_t kLiveMode = 1;
    // The own refill thread's wake word.
    static constexpr uint32_t kThreadIdle = 0;
    static constexpr uint32_t kThreadRequested = 1;
    static constexpr uint32_t kThreadSleeping = 2;
    // Worker mode: the refill job's state.
    static constexpr uint32_t kJobIdle = 0;
    static constexpr uint32_t kJobQueued = 1;
    static constexpr uint32_t kJobRunning = 2;
    static constexpr uint32_t kJobRunningRequested = 3;
    // A request that no job has taken up yet: the pull that made it found the worker's lock
    // held, and the next pull offers the job again.
    static constexpr uint32_t kJobWanted = 4;

    uint64_t _Key() const { return uint64_t(reinterpret_cast<uintptr_t>(this)); }
    // `force` adds a worker job even when one is queued already. From the pulling thread
    // (`fromPull`) it never waits for the worker's lock: a job the worker cannot take at once is
    // left wanted, and the answer is true when the request is left so.
    bool _RequestRefill(bool force, bool fromPull);
    // Offers the refill job to the worker; true when it was queued.
    bool _PostJob(bool fromPull);
    // After a pull took a buffer: a finite source is refilled once the queue has fallen a
    // sixteenth below a threshold, any other on every pull.
    void _RequestRefillAfterPull();
    void _RefillJob();
    void _WorkerJob();
    void _ThreadBody(BufferPreloaderThreadParams params);
    bool _RefillerStopped() const;
    // Wakes a pull that waits on the empty queue, if one does.
    void _WakePulls();

    // Refill side, one job at a time.
    QueueBlock* _FreeBlock();
    void _Publish(MediaBuffer&& buffer, int64_t durationMicros, uint64_t generation);
    // Refill side: whether at least `audio` and `video` microseconds are queued. It looks at
    // the pull side's sums only when its last look says so, since a look takes their cache line
    // away from the pulls: a sum taken earlier counts no more than it does now, so the answer
    // "not" needs no new look.
    bool _RefillSeesQueued(uint64_t audio, uint64_t video, bool orAbove);
    // Pull side, after a take: whether a refill must be asked for, the queue being below the
    // low water and no request pending. It looks at the refill side's sums only when its last
    // look and the request word say so: a pull that outruns the refill would otherwise take
    // their line away from it on every pull.
    bool _PullNeedsRefill();
    // A request the refill side has not taken up yet: its next job starts after it and so
    // sees every take before this look.
    bool _RefillRequestPending();
    // Pull side, under the pull lock: the oldest queued buffer, skipping those a Reset
    // discarded; false when the queue is empty.
    bool _Take(MediaBuffer& out);
    bool _HasQueued() const { return _head != _tail.load(std::memory_order_acquire); }

    const std::shared_ptr<IDebugLog> _debugLog;
    const uint64_t _audioThresholdMicros;
    const uint64_t _videoThresholdMicros;
    const uint64_t _audioLowMicros;
    const uint64_t _videoLowMicros;
    const int32_t _queueMode;
    const bool _ownThread;
    std::shared_ptr<os::BackgroundWorker> _sharedWorker;  // keeps the shared worker alive
    os::BackgroundWorker* _worker = nullptr;
    std::mutex* const _refillMutex;

    // The queue: a single-producer single-consumer run of slots, counted from the first
    // buffer ever appended. The refill side appends and publishes its count; the pull side (a
    // pull, or Reset, under the pull lock) takes from the head, so a pull that finds data
    // neither waits for the refill nor shares a lock with it. The sums are running totals,
    // each written by one side: queued audio is added minus taken. Each side's own fields and
    // the fields it publishes sit on lines of their own.
    // Pull side, under the pull lock.
    alignas(64) QueueBlock* _headBlock = nullptr;
    size_t _headIndex = 0;  // in `_headBlock`
    uint64_t _head = 0;  // slots taken
    uint64_t _tailSeen = 0;  // the pull side's last look at `_tail`
    uint64_t _addedAudioSeen = 0;  // and at the added sums
    uint64_t _addedVideoSeen = 0;
    uint64_t _resetGeneration = 0;
    // Published by the pull side.
    alignas(64) std::atomic<QueueBlock*> _frontBlock{nullptr};  // the block the pulls are in
    std::atomic<uint64_t> _takenAudio{0};
    std::atomic<uint64_t> _takenVideo{0};
    // Refill side, one job at a time.
    alignas(64) QueueBlock* _tailBlock = nullptr;
    size_t _tailIndex = 0;  // in `_tailBlock`
    uint64_t _tailCount = 0;
    QueueBlock* _firstFree = nullptr;  // the oldest block of the chain
    QueueBlock* _frontSeen = nullptr;  // the refill side's last look at `_frontBlock`
    uint64_t _takenAudioSeen = 0;  // and at the taken sums
    uint64_t _takenVideoSeen = 0;
    // Published by the refill side.
    alignas(64) std::atomic<uint64_t> _tail{0};  // slots appended
    std::atomic<uint64_t> _addedAudio{0};
    std::atomic<uint64_t> _addedVideo{0};

    // Held by a pull for its whole run and by Reset; a pull waits on the condition only while
    // the queue is empty and raises the flag first, so the refill side takes the lock and
    // notifies only when somebody waits.
    alignas(64) std::mutex _pullMutex;
    std::condition_variable _pullCv;
    std::atomic<bool> _pullWaiting{false};

    mutable std::mutex _sourceMutex;
    std::shared_ptr<IMediaSource> _source;
    // Mirrors of the source state that the pull reads without the source lock, which a refill
    // holds while it decodes.
    std::atomic<bool> _hasSource{false};
    std::atomic<uint64_t> _disconnects{0};
    std::atomic<int32_t> _fillState{Filling};

    // Worker mode. A request while the job is queued adds nothing; one while it runs makes it
    // look at the queue once more before it ends, so no request is lost and the pulling thread
    // adds a job only when none is queued or running. The pulling thread never waits for the
    // worker's lock: when it is held, the request is left wanted and the next pull (or the
    // waiting pull, a moment later) adds the job.
    std::atomic<uint32_t> _jobState{kJobIdle};
    // Reset and destruction make running jobs stop at their next step.
    std::atomic<bool> _abortJobs{false};

    // Own-thread mode: the requests and the thread meet on one word (idle, requested, or the
    // thread asleep on it), so a request costs a system call only when the thread sleeps.
    alignas(64) std::atomic<uint32_t> _threadWake{kThreadIdle};
    std::atomic<bool> _running{false};
    std::thread _thread;
};

BufferPreloader::BufferPreloader(const BufferPreloaderInfo& info)
    : _debugLog(Environment()->DebugLog()),
      _audioThresholdMicros(PreloaderThresholdMicros(info.AudioQueueThresholdSec)),
      _videoThresholdMicros(PreloaderThresholdMicros(info.VideoQueueThresholdSec)),
      _audioLowMicros(_audioThresholdMicros - _audioThresholdMicros / kBufferPreloaderLowWaterDivisor),
      _videoLowMicros(_videoThresholdMicros - _videoThresholdMicros / kBufferPreloaderLowWaterDivisor),
      _queueMode(info.QueueMode),
      _ownThread(info.OwnThread),
      _refillMutex(info.RefillMutex) {
    if (_debugLog)
        _debugLog->LogRecord(string_format("BufferPreloader: Audio Queue Threshold = %llu, Video Queue Threshold = %llu",
                                           static_cast<unsigned long long>(_audioThresholdMicros),
                                           static_cast<unsigned long long>(_videoThresholdMicros)));
    QueueBlock* first = new QueueBlock;
    _frontBlock.store(first);
    _headBlock = _tailBlock = _firstFree = _frontSeen = first;
    if (_ownThread) {
        _running.store(true);
        _thread = std::thread(&BufferPreloader::_ThreadBody, this, info.ThreadParams);
    } else if (info.Worker) {
        _worker = info.Worker;
    } else {
        _sharedWorker = PreloadersWorkerWithThreads();
        _worker = _sharedWorker.get();
    }
}

BufferPreloader::~BufferPreloader() {
    if (_ownThread) {
        _running.store(false);
        if (_threadWake.exchange(kThreadRequested) == kThreadSleeping)
            PreloaderFutexWake(_threadWake);
        if (_thread.joinable())
            _thread.join();
    } else if (_worker) {
        _abortJobs.store(true);
        _worker->ClearPending(_Key());
        _worker->Wait(_Key(), true);
    }
    for (QueueBlock* block = _firstFree; block;) {
        QueueBlock* next = block->next.load();
        delete block;
        block = next;
    }
}

void BufferPreloader::_ThreadBody(BufferPreloaderThreadParams params) {
    if (params.Realtime) {
        const int64_t result = os::MyThread::MakeCurrentThreadRealtime(os::DispatchRealtimeFifo, params.PriorityOffset);
        if (result != 0) {
            // Reported as it goes out of scope; the thread refills at ordinary priority.
            ErrInfo ei(ERR_LOCATION);
            ei.ApiError(static_cast<uint32_t>(result), "BufferPreloader. Can not set realtime priority");
        }
    }
    while (_running.load()) {
        // Taking the word reads the requests' exchanges, so the job sees the queue at least as
        // the requesters left it.
        if (_threadWake.exchange(kThreadIdle) == kThreadRequested) {
            _RefillJob();
            continue;
        }
        // A request that comes after the exchange above finds the word idle and either keeps
        // the thread from sleeping here or finds it asleep and wakes it.
        uint32_t expected = kThreadIdle;
        if (_threadWake.compare_exchange_strong(expected, kThreadSleeping))
            PreloaderFutexWait(_threadWake, kThreadSleeping);
    }
}

bool BufferPreloader::_PostJob(bool fromPull) {
    if (!fromPull)
        return _worker->AddJob(_Key(), [this] { _WorkerJob(); });
    return _worker->TryAddJob(_Key(), [this] { _WorkerJob(); }) == os::BackgroundWorker::AddResult::Added;
}

bool BufferPreloader::_RequestRefill(bool force, bool fromPull) {
    // What the pull did before (its take) and the look at the refill side's word below are
    // ordered by a fence against the refill side's read-modify-write of that word and its
    // look at the queue after it: either the refill side sees the take, or this look sees the
    // word it wrote then (idle, or waiting for a request) and the request is made. A word that
    // shows a request already made needs no write, so a pull that follows a busy refill does
    // not take the word's cache line away from it.
    if (_ownThread) {
        if (PreloaderOrderedLoad(_threadWake) != kThreadRequested &&
            _threadWake.exchange(kThreadRequested) == kThreadSleeping)
            PreloaderFutexWake(_threadWake);
        return false;
    }
    if (!_worker || !_worker->Started())
        return false;
    uint32_t state = PreloaderOrderedLoad(_jobState);
    for (;;) {
        switch (state) {
        case kJobRunningRequested:
            return false;
        case kJobQueued:
            // A forced request adds a job beside the queued one, in case that one is lost.
            if (force)
                _PostJob(fromPull);
            return false;
        case kJobRunning:
            if (_jobState.compare_exchange_weak(state, kJobRunningRequested))
                return false;
            continue;
        default:  // idle, or wanted by an earlier pull
            if (!_jobState.compare_exchange_weak(state, kJobQueued))
                continue;
            if (_PostJob(fromPull))
                return false;
            // Not queued: the request stays wanted for the next pull, unless a job (added by a
            // forced request, say) started meanwhile and so looks at the queue after it.
            uint32_t queued = kJobQueued;
            return _jobState.compare_exchange_strong(queued, kJobWanted);
        }
    }
}

void BufferPreloader::_RequestRefillAfterPull() {
    const int32_t state = _fillState.load();
    if (state == Ended)
        return;
    if (_queueMode == kFiniteMode && state == Filling && !_PullNeedsRefill() &&
        _jobState.load(std::memory_order_relaxed) != kJobWanted)
        return;
    _RequestRefill(false, true);
}

bool BufferPreloader::_PullNeedsRefill() {
    // Only the pull side takes: its own sums are exact. The added sums seen count no more than
    // there are, so "not below" needs no new look.
    const uint64_t takenAudio = _takenAudio.load(std::memory_order_relaxed);
    const uint64_t takenVideo = _takenVideo.load(std::memory_order_relaxed);
    const auto below = [&] {
        return _addedAudioSeen - takenAudio < _audioLowMicros || _addedVideoSeen - takenVideo < _videoLowMicros;
    };
    if (!below() || _RefillRequestPending())
        return false;
    _addedAudioSeen = _addedAudio.load();
    _addedVideoSeen = _addedVideo.load();
    return below();
}

bool BufferPreloader::_RefillRequestPending() {
    // Ordered as the look in _RequestRefill.
    if (_ownThread)
        return PreloaderOrderedLoad(_threadWake) == kThreadRequested;
    const uint32_t state = PreloaderOrderedLoad(_jobState);
    return state == kJobQueued || state == kJobRunningRequested;
}

bool BufferPreloader::_RefillSeesQueued(uint64_t audio, uint64_t video, bool orAbove) {
    // Only the refill side adds: its own sums are exact.
    const uint64_t addedAudio = _addedAudio.load(std::memory_order_relaxed);
    const uint64_t addedVideo = _addedVideo.load(std::memory_order_relaxed);
    const auto holds = [&] {
        const uint64_t queuedAudio = addedAudio - _takenAudioSeen;
        const uint64_t queuedVideo = addedVideo - _takenVideoSeen;
        return orAbove ? queuedAudio > audio || queuedVideo > video : queuedAudio >= audio && queuedVideo >= video;
    };
    if (!holds())
        return false;
    _takenAudioSeen = _takenAudio.load();
    _takenVideoSeen = _takenVideo.load();
    return holds();
}

void BufferPreloader::_WorkerJob() {
    _jobState.exchange(kJobRunning);
    for (;;) {
        _RefillJob();
        // A request that came while the job ran may have seen a queue the job had found full:
        // look again.
        uint32_t expected = kJobRunning;
        // Anything else than a request: a job that was added meanwhile (or a request left wanted
        // for the next pull) carries on.
        if (_jobState.compare_exchange_strong(expected, kJobIdle) || expected != kJobRunningRequested)
            return;
        _jobState.exchange(kJobRunning);
    }
}

bool BufferPreloader::_RefillerStopped() const {
    if (_ownThread)
        return !_running.load();
    return !_worker || !_worker->Started();
}

void BufferPreloader::_WakePulls() {
    // The pull raises the flag before its last look at the queue and the state; whatever was
    // changed before this look is seen there, or the flag is seen here. Taking the lock makes
    // sure the pull is inside its wait before the notification.
    if (!_pullWaiting.load())
        return;
    { std::lock_guard lock(_pullMutex); }
    _pullCv.notify_all();
}

BufferPreloader::QueueBlock* BufferPreloader::_FreeBlock() {
    if (_firstFree == _frontSeen)
        _frontSeen = _frontBlock.load(std::memory_order_acquire);
    if (_firstFree != _frontSeen) {
        QueueBlock* block = _firstFree;
        _firstFree = block->next.load(std::memory_order_relaxed);
        return block;
    }
    return new QueueBlock;
}

void BufferPreloader::_Publish(MediaBuffer&& buffer, int64_t durationMicros, uint64_t generation) {
    if (_tailIndex == kQueueBlockItems) {
        QueueBlock* block = _FreeBlock();
        block->next.store(nullptr, std::memory_order_relaxed);
        // Released with the count below.
        _tailBlock->next.store(block, std::memory_order_relaxed);
        _tailBlock = block;
        _tailIndex = 0;
    }
    // A reused slot holds what the pull left of its buffer: empty handles.
    QueueItem& item = _tailBlock->items[_tailIndex++];
    const uint64_t d = durationMicros > 0 ? uint64_t(durationMicros) : 0;
    // Released with the count below.
    if (buffer.audio)
        _addedAudio.store(_addedAudio.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
    if (buffer.video)
        _addedVideo.store(_addedVideo.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
    item.audio = std::move(buffer.audio);
    item.video = std::move(buffer.video);
    item.streamId = std::move(buffer.streamId);
    item.durationMicros = durationMicros;
    item.generation = generation;
    _tail.store(++_tailCount, std::memory_order_release);
}

bool BufferPreloader::_Take(MediaBuffer& out) {
    for (;;) {
        if (_head == _tailSeen) {
            _tailSeen = _tail.load(std::memory_order_acquire);
            if (_head == _tailSeen)
                return false;
            // Written before the count: they cover every buffer up to `_tailSeen`, so what this
            // side takes never passes them.
            _addedAudioSeen = _addedAudio.load(std::memory_order_relaxed);
            _addedVideoSeen = _addedVideo.load(std::memory_order_relaxed);
        }
        if (_headIndex == kQueueBlockItems) {
            // The refill side linked the next block before it counted the slot taken here.
            _headBlock = _headBlock->next.load(std::memory_order_relaxed);
            _headIndex = 0;
            // From here on the refill side may reuse the blocks before this one.
            _frontBlock.store(_headBlock, std::memory_order_release);
        }
        QueueItem& item = _headBlock->items[_headIndex++];
        ++_head;
        // Member by member: MediaBuffer has no move, and a copy would count the handles. The
        // slot is left with empty handles, so the buffer lives no longer than the caller keeps it.
        out.audio = std::move(item.audio);
        out.video = std::move(item.video);
        out.streamId = std::move(item.streamId);
        const uint64_t d = item.durationMicros > 0 ? uint64_t(item.durationMicros) : 0;
        const bool discarded = item.generation < _resetGeneration;
        // Released only: a refill request passes them on to the refill side (see _RequestRefill).
        if (out.audio)
            _takenAudio.store(_takenAudio.load(std::memory_order_relaxed) + d, std::memory_order_release);
        if (out.video)
            _takenVideo.store(_takenVideo.load(std::memory_order_relaxed) + d, std::memory_order_release);
        if (!discarded)
            return true;
        out.audio.reset();
        out.video.reset();
    }
}

void BufferPreloader::_RefillJob() {
    if (_fillState.load() == Ended)
        return;
    std::unique_lock<std::mutex> refillLock;
    if (_refillMutex)
        refillLock = std::unique_lock(*_refillMutex);
    for (;;) {
        if (_abortJobs.load())
            return;
        if (_queueMode != kLiveMode && _RefillSeesQueued(_audioThresholdMicros, _videoThresholdMicros, false))
            return;
        MediaBuffer buffer;
        uint64_t disconnects = 0;
        {
            std::unique_lock sourceLock(_sourceMutex);
            if (_fillState.load() == Ended || !_source) {
                sourceLock.unlock();
                _WakePulls();
                return;
            }
            disconnects = _disconnects.load();
            buffer = _source->GetMediaData();
            if (buffer.IsEmpty()) {
                _fillState.store(_queueMode == kFiniteMode ? Ended : SourceDry);
                sourceLock.unlock();
                _WakePulls();
                return;
            }
            if (_fillState.load(std::memory_order_relaxed) != Filling)
                _fillState.store(Filling);
        }
        if (_disconnects.load() != disconnects)
            continue;
        if (_queueMode == kLiveMode && _RefillSeesQueued(_audioThresholdMicros, _videoThresholdMicros, true))
            continue;  // a live source is never slowed down: the newest data that does not fit is dropped
        const int64_t duration = buffer.GetDurationMicrosecs();
        _Publish(std::move(buffer), duration, disconnects);
        _WakePulls();
    }
}

MediaBuffer BufferPreloader::GetMediaData() {
    // Every path returns this one object, so that it is built in the caller's place: a copy
    // would count the handles.
    MediaBuffer result;
    std::unique_lock lock(_pullMutex);
    bool force = false;
    std::chrono::steady_clock::time_point forceAt{};
    std::chrono::steady_clock::time_point giveUpAt{};
    while (_hasSource.load()) {
        // Read before the queue: a refill publishes its last buffer before it ends the stream.
        const int32_t state = _fillState.load();
        if (_Take(result)) {
            // Requested after the pull lock is released, so that the woken refill's wake of
            // pulls does not find it held.
            lock.unlock();
            _RequestRefillAfterPull();
            break;
        }
        if (state == Ended)
            break;
        const bool wanted = _RequestRefill(force, true);
        if (state != Filling || !_hasSource.load() || _RefillerStopped())
            break;
        // Only a pull that waits reads the clock.
        const auto now = std::chrono::steady_clock::now();
        if (giveUpAt == std::chrono::steady_clock::time_point{})
            giveUpAt = std::min(PullDeadlineScope::Get(), now + kBufferPreloaderPullWaitLimit);
        // A stalled read must not hold the consumer: nothing now, and the refill goes on.
        if (now >= giveUpAt)
            break;
        if (force || forceAt == std::chrono::steady_clock::time_point{})
            forceAt = now + kBufferPreloaderRerequest;
        _pullWaiting.store(true);
        if (!_HasQueued() && _fillState.load() == Filling && _hasSource.load())
            _pullCv.wait_until(lock, std::min({forceAt, giveUpAt,
                                               now + (wanted ? kBufferPreloaderRepost : kBufferPreloaderRerequest)}));
        _pullWaiting.store(false);
        force = std::chrono::steady_clock::now() >= forceAt;
    }
    return result;
}

AudioCodecType BufferPreloader::SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) {
    std::lock_guard lock(_sourceMutex);
    return _source ? _source->SuggestAudioFormat(codec, std::move(id)) : AudioCodecType{};
}

VideoCodecType BufferPreloader::SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) {
    std::lock_guard lock(_sourceMutex);
    return _source ? _source->SuggestVideoFormat(codec, std::move(id)) : VideoCodecType{};
}

SampleCounter BufferPreloader::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) {
    std::lock_guard lock(_sourceMutex);
    return _source ? _source->SuggestAudioBufferSampleSize(frames, std::move(id)) : SampleCounter{0};
}

void BufferPreloader::ConnectMediaSource(std::shared_ptr<IMediaSource> source) {
    {
        std::lock_guard lock(_sourceMutex);
        _source.swap(source);
        _hasSource.store(_source != nullptr);
        if (!_source)
            _disconnects.fetch_add(1);
        _fillState.store(Filling);
    }
    _WakePulls();
    _RequestRefill(false, false);
}

std::shared_ptr<IMediaSource> BufferPreloader::QueryMediaSource() const {
    std::lock_guard lock(_sourceMutex);
    return _source;
}

void BufferPreloader::Reset() {
    if (_worker) {
        // Let a running job end before the queue is emptied.
        _abortJobs.store(true);
        _worker->ClearPending(_Key());
        _worker->Wait(_Key(), true);
    }
    // Released after the locks: the source may be the last holder of a whole chain.
    std::shared_ptr<IMediaSource> source;
    {
        std::lock_guard pullLock(_pullMutex);
        {
            std::lock_guard sourceLock(_sourceMutex);
            _source.swap(source);
            _hasSource.store(false);
            _resetGeneration = _disconnects.fetch_add(1) + 1;
            _fillState.store(Filling);
        }
        // Taking skips (and so destroys) every buffer read before the disconnect, including
        // one an own refill thread appends while this runs.
        MediaBuffer none;
        _Take(none);
    }
    _pullCv.notify_all();
    _jobState.store(kJobIdle);
    _abortJobs.store(false);
}

void IBufferPreloader::StopBufferPreloaderCommonThreads() {
    std::shared_ptr<os::BackgroundWorker> worker;
    {
        std::lock_guard lock(g_preloadersWorkerMutex);
        worker = PreloadersBackgroundWorkerPtr();
    }
    if (worker && worker->Started())
        worker->StopThreads();
}

std::shared_ptr<IBufferPreloader> CreateBufferPreloader(const BufferPreloaderInfo& info) {
    return std::make_shared<BufferPreloader>(info);
}

std::shared_ptr<os::BackgroundWorker> GetPreloadersBackgroundWorkerPtr() {
    if (!impl::LibraryInitTerm::IsLibraryInitialized())
        return {};
    return PreloadersWorkerWithThreads();
}

namespace impl {

void init_module_buffer_preloader() {
    std::lock_guard lock(g_preloadersWorkerMutex);
    if (!PreloadersBackgroundWorkerPtr())
        PreloadersBackgroundWorkerPtr() = std::make_shared<os::BackgroundWorker>(L"PreloadersStaticBackgroundWorker");
}

void term_module_buffer_preloader() {
    std::shared_ptr<os::BackgroundWorker> worker;
    {
        std::lock_guard lock(g_preloadersWorkerMutex);
        worker.swap(PreloadersBackgroundWorkerPtr());
    }
    if (worker && worker->Started())
        worker->StopThreads();
}

}  // namespace impl

}  // namespace media
