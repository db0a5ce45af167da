#include "players/common/buffer-preloader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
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
#include "media-buffer-take.h"
#include "media-buffer.h"
#include "os/MyThread.h"
#include "text/string_format.h"
#include "video-codec-type.h"
#include "workflow/BackgroundWorker.h"

namespace media {

namespace {

const impl::LibraryInitTerm buffer_preloader_library_holder;

// A pull that waits on an empty queue asks for a refill again this often, so that a request
// the refill side missed cannot leave it waiting for ever.
constexpr std::chrono::milliseconds kBufferPreloaderRerequest{100};
constexpr size_t kBufferPreloaderInitialSlots = 64;
constexpr uint64_t kBufferPreloaderWorkerThreads = 2;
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

    struct QueueItem {
        QueueItem() = default;
        QueueItem(MediaBuffer&& b, int64_t d) : durationMicros(d) { PutMediaBuffer(buffer, std::move(b)); }
        QueueItem(QueueItem&& other) noexcept : durationMicros(other.durationMicros), usage(std::move(other.usage)) {
            PutMediaBuffer(buffer, std::move(other.buffer));
        }
        QueueItem& operator=(QueueItem&&) = delete;

        MediaBuffer buffer;
        int64_t durationMicros = 0;
        cmn::UsageCounter<QueueItem> usage{"QueueItem"};
    };

private:
    enum FillState : int32_t { Filling = 0, SourceDry = 1, Ended = 2 };
    static constexpr int32_t kFiniteMode = 0;
    static constexpr int32_t kLiveMode = 1;

    uint64_t _Key() const { return uint64_t(reinterpret_cast<uintptr_t>(this)); }
    // `force` adds a worker job even when one is marked as queued already.
    void _RequestRefill(bool force);
    void _RefillJob();
    void _ThreadBody(BufferPreloaderThreadParams params);
    bool _RefillerStopped() const;
    void _WakeAllPulls();
    // Under the queue lock.
    void _Append(QueueItem&& item);
    void _Deduct(const MediaBuffer& buffer, int64_t durationMicros);
    void _ClearQueue();
    // Destroys the oldest of the items that pulls have taken the buffers out of, at most `most`.
    void _ReclaimTaken(size_t most);

    const std::shared_ptr<IDebugLog> _debugLog;
    const uint64_t _audioThresholdMicros;
    const uint64_t _videoThresholdMicros;
    const int32_t _queueMode;
    const bool _ownThread;
    std::shared_ptr<os::BackgroundWorker> _sharedWorker;  // keeps the shared worker alive
    os::BackgroundWorker* _worker = nullptr;
    std::mutex* const _refillMutex;

    // The queue: a ring that grows on the refill side only, so a pull never allocates. A pull
    // only takes the buffer out of its item; the refill side destroys the emptied items (the
    // `_taken` slots just before `_head`), two with each append, so the usage counting of items,
    // which writes process-wide counters, stays off the consumer's thread, and no hold of the
    // queue lock grows with the pulls made since the last refill.
    std::mutex _queueMutex;
    std::condition_variable _queueCv;
    std::vector<std::optional<QueueItem>> _ring;
    size_t _head = 0;
    size_t _count = 0;
    size_t _taken = 0;
    uint64_t _queuedAudioMicros = 0;
    uint64_t _queuedVideoMicros = 0;

    mutable std::mutex _sourceMutex;
    std::shared_ptr<IMediaSource> _source;
    // Mirrors of the source state that the pull reads without the source lock, which a refill
    // holds while it decodes.
    std::atomic<bool> _hasSource{false};
    std::atomic<uint64_t> _disconnects{0};
    std::atomic<int32_t> _fillState{Filling};

    // Worker mode: a job is queued and has not started yet, so a further request adds nothing.
    std::atomic<bool> _jobQueued{false};
    // Reset and destruction make running jobs stop at their next step.
    std::atomic<bool> _abortJobs{false};

    // Own-thread mode; requests are counted so that none made between two waits is lost. Only
    // the first request after the thread took the count wakes it, and only when it waits (or
    // is about to): the count and the flag are both sequentially consistent, so either the
    // thread sees the count before it waits or that request sees the flag and wakes it.
    std::mutex _threadMutex;
    std::condition_variable _threadCv;
    std::atomic<uint64_t> _threadRequests{0};
    std::atomic<bool> _threadWaiting{false};
    std::atomic<bool> _running{false};
    std::thread _thread;
};

BufferPreloader::BufferPreloader(const BufferPreloaderInfo& info)
    : _debugLog(Environment()->DebugLog()),
      _audioThresholdMicros(PreloaderThresholdMicros(info.AudioQueueThresholdSec)),
      _videoThresholdMicros(PreloaderThresholdMicros(info.VideoQueueThresholdSec)),
      _queueMode(info.QueueMode),
      _ownThread(info.OwnThread),
      _refillMutex(info.RefillMutex) {
    if (_debugLog)
        _debugLog->LogRecord(string_format("BufferPreloader: Audio Queue Threshold = %llu, Video Queue Threshold = %llu",
                                           static_cast<unsigned long long>(_audioThresholdMicros),
                                           static_cast<unsigned long long>(_videoThresholdMicros)));
    _ring.resize(kBufferPreloaderInitialSlots);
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
        {
            std::lock_guard lock(_threadMutex);
            _running.store(false);
        }
        _threadCv.notify_all();
        if (_thread.joinable())
            _thread.join();
    } else if (_worker) {
        _abortJobs.store(true);
        _worker->ClearPending(_Key());
        _worker->Wait(_Key(), true);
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
    std::unique_lock lock(_threadMutex);
    while (_running.load()) {
        // The count is looked at after the flag is up and before waiting, so a request made
        // while a job ran is not lost.
        _threadWaiting.store(true);
        _threadCv.wait(lock, [this] { return !_running.load() || _threadRequests.load() > 0; });
        _threadWaiting.store(false);
        if (!_running.load())
            break;
        // Read-modify-write: it reads the requests' increments, so the job below sees the queue
        // as the requesters left it.
        _threadRequests.exchange(0);
        lock.unlock();
        _RefillJob();
        lock.lock();
    }
}

void BufferPreloader::_RequestRefill(bool force) {
    if (_ownThread) {
        // An earlier request not yet taken has woken the thread already, or the thread sees it
        // before it waits.
        if (_threadRequests.fetch_add(1) == 0 && _threadWaiting.load()) {
            // Taking the lock makes sure the thread is inside its wait (or past its look at
            // the count) before the notification.
            { std::lock_guard lock(_threadMutex); }
            _threadCv.notify_one();
        }
        return;
    }
    if (!_worker || !_worker->Started())
        return;
    if (_jobQueued.exchange(true) && !force)
        return;
    _worker->AddJob(_Key(), [this] { _RefillJob(); });
}

bool BufferPreloader::_RefillerStopped() const {
    if (_ownThread)
        return !_running.load();
    return !_worker || !_worker->Started();
}

void BufferPreloader::_WakeAllPulls() {
    // Taking the lock orders the state change before a waiting pull's next look at it.
    { std::lock_guard lock(_queueMutex); }
    _queueCv.notify_all();
}

void BufferPreloader::_ReclaimTaken(size_t most) {
    for (; _taken > 0 && most > 0; --_taken, --most)
        _ring[(_head + _ring.size() - _taken) % _ring.size()].reset();
}

void BufferPreloader::_Append(QueueItem&& item) {
    // Two for the one item a pull empties: a backlog goes away while the queue refills. When any
    // was left, the slot the new item goes to (the oldest emptied one) is free now.
    _ReclaimTaken(2);
    if (_count + _taken == _ring.size()) {
        std::vector<std::optional<QueueItem>> grown(_ring.size() * 2);
        for (size_t i = 0; i < _count; ++i) {
            std::optional<QueueItem>& from = _ring[(_head + i) % _ring.size()];
            grown[i].emplace(std::move(*from));
            from.reset();
        }
        _ring.swap(grown);
        _head = 0;
        _taken = 0;
    }
    const uint64_t d = item.durationMicros > 0 ? uint64_t(item.durationMicros) : 0;
    if (item.buffer.audio)
        _queuedAudioMicros += d;
    if (item.buffer.video)
        _queuedVideoMicros += d;
    _ring[(_head + _count) % _ring.size()].emplace(std::move(item));
    ++_count;
}

void BufferPreloader::_Deduct(const MediaBuffer& buffer, int64_t durationMicros) {
    const uint64_t d = durationMicros > 0 ? uint64_t(durationMicros) : 0;
    if (buffer.audio)
        _queuedAudioMicros -= std::min(d, _queuedAudioMicros);
    if (buffer.video)
        _queuedVideoMicros -= std::min(d, _queuedVideoMicros);
}

void BufferPreloader::_ClearQueue() {
    for (auto& slot : _ring)
        slot.reset();
    _head = 0;
    _count = 0;
    _taken = 0;
    _queuedAudioMicros = 0;
    _queuedVideoMicros = 0;
}

void BufferPreloader::_RefillJob() {
    _jobQueued.store(false);
    if (_fillState.load() == Ended)
        return;
    std::unique_lock<std::mutex> refillLock;
    if (_refillMutex)
        refillLock = std::unique_lock(*_refillMutex);
    // Held while the queue is looked at and appended to, released around each pull of the source:
    // the look after an append needs no second lock.
    std::unique_lock queueLock(_queueMutex);
    for (;;) {
        if (_abortJobs.load())
            return;
        if (_queueMode != kLiveMode && _queuedAudioMicros >= _audioThresholdMicros &&
            _queuedVideoMicros >= _videoThresholdMicros)
            return;
        queueLock.unlock();
        MediaBuffer buffer;
        uint64_t disconnects = 0;
        {
            std::unique_lock sourceLock(_sourceMutex);
            if (_fillState.load() == Ended || !_source) {
                sourceLock.unlock();
                _WakeAllPulls();
                return;
            }
            disconnects = _disconnects.load();
            buffer = _source->GetMediaData();
            if (buffer.IsEmpty()) {
                _fillState.store(_queueMode == kFiniteMode ? Ended : SourceDry);
                sourceLock.unlock();
                _WakeAllPulls();
                return;
            }
            _fillState.store(Filling);
        }
        // Made before the queue lock is taken: a new item registers with the usage counters.
        const int64_t duration = buffer.GetDurationMicrosecs();
        QueueItem item(std::move(buffer), duration);
        queueLock.lock();
        if (_disconnects.load() != disconnects) {
            _queueCv.notify_one();
            continue;
        }
        if (_queueMode == kLiveMode &&
            (_queuedAudioMicros > _audioThresholdMicros || _queuedVideoMicros > _videoThresholdMicros)) {
            // A live source is never slowed down: the newest data that does not fit is dropped.
            _queueCv.notify_one();
            continue;
        }
        _Append(std::move(item));
        _queueCv.notify_one();
    }
}

MediaBuffer BufferPreloader::GetMediaData() {
    std::unique_lock lock(_queueMutex);
    if (!_hasSource.load())
        return {};
    if (_count == 0) {
        if (_fillState.load() == Ended)
            return {};
        _RequestRefill(false);
        while (_count == 0 && _fillState.load() == Filling) {
            if (!_hasSource.load() || _RefillerStopped())
                return {};
            if (_queueCv.wait_for(lock, kBufferPreloaderRerequest) == std::cv_status::timeout && _count == 0)
                _RequestRefill(true);
        }
        if (_count == 0)
            return {};
    }
    std::optional<QueueItem>& slot = _ring[_head];
    MediaBuffer result = TakeMediaBuffer(slot->buffer);
    _Deduct(result, slot->durationMicros);
    _head = (_head + 1) % _ring.size();
    --_count;
    ++_taken;
    // Requested after the queue lock is released, so that the woken refill does not find it held.
    lock.unlock();
    _RequestRefill(false);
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
        _source = std::move(source);
        _hasSource.store(_source != nullptr);
        if (!_source)
            _disconnects.fetch_add(1);
        _fillState.store(Filling);
    }
    _WakeAllPulls();
    _RequestRefill(false);
}

std::shared_ptr<IMediaSource> BufferPreloader::QueryMediaSource() const {
    std::lock_guard lock(_sourceMutex);
    return _source;
}

void BufferPreloader::Reset() {
    if (_worker) {
        // A running job takes the queue lock itself: let it end before taking it here.
        _abortJobs.store(true);
        _worker->ClearPending(_Key());
        _worker->Wait(_Key(), true);
    }
    {
        std::lock_guard queueLock(_queueMutex);
        _ClearQueue();
        std::lock_guard sourceLock(_sourceMutex);
        _source.reset();
        _hasSource.store(false);
        _disconnects.fetch_add(1);
        _fillState.store(Filling);
    }
    _queueCv.notify_all();
    _jobQueued.store(false);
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
