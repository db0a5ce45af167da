/*
 * Plays the video stream of a media source on a playback device in step with an external clock. A
 * preload thread pulls buffers from the source into a small cache; a dispatch thread takes them
 * out, lets VideoPacer decide to drop, delay or show each one, and hands the shown ones to the
 * device. That thread also creates, opens and closes the device, since a window belongs to the
 * thread that opened it. Calls go Init, then source, stream and clock, then Start, Stop and
 * Deinit. Both threads run until `_started` turns false, and Stop wakes and joins them.
 */
#include "playdevs/video-device-render.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "_libmediaelem-init.h"
#include "debuglog/IDebugLog.h"
#include "debuglog/RtLog.h"
#include "debuglog/UsageCounter.h"
#include "env/Environment.h"
#include "media-buffer.h"
#include "os/MyThread.h"
#include "os/system_helpers.h"
#include "stats/MinuteDetector.h"
#include "stats/Statistics.h"
#include "text/text_conv.h"
#include "time-statistics.h"
#include "video-buffer.h"
#include "video-format.h"

namespace media {

namespace video_render_impl {

const impl::LibraryInitTerm video_device_render_library_holder;

// At this size the preload thread stops pulling; with 40 ms frames that is 0.2 s of picture ahead.
constexpr size_t kVideoCacheFrames = 5;
// The frame period where a format has none.
constexpr double kDefaultFramePeriod = 0.04;
// Waits this short are not slept.
constexpr int64_t kMinSleepMicros = 50;
// How long the dispatch thread rests when the window asked to close, and at most while the cache
// is empty (a frame that arrives ends that wait), so that it does not spin on a real-time
// priority; the window's events are still handled that often.
constexpr int64_t kIdleMicros = 10000;

int64_t NowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Sleeps the whole time, also when a signal interrupts the sleep.
void SleepWholeMicros(int64_t micros) {
    // Splits the time for nanosleep: 1,250,000 becomes 1 s and 250,000,000 ns. An interrupted call
    // writes the remainder back into `rest`, so the loop sleeps only what is left.
    timespec rest{time_t(micros / 1000000), long(micros % 1000000) * 1000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// The value of a frame-period ratio, 0 when it has none.
double PeriodOf(const ratio::NaturalRatio32& period) {
    if (period.numerator == 0 || period.denominator == 0)
        return 0.0;
    const double value = double(period.numerator) / double(period.denominator);
    return value > 0.0 ? value : 0.0;
}

struct VideoRenderCacheElement {
    explicit VideoRenderCacheElement(VideoBufferPtr f) : frame(std::move(f)) {}
    VideoBufferPtr frame;
    cmn::UsageCounter<VideoRenderCacheElement> usage{"VideoRenderCacheElement"};
};

}  // namespace video_render_impl

using namespace video_render_impl;

// ---- pacing -------------------------------------------------------------------------------

void VideoPacer::Reset(int64_t nowMicros, double formatPeriod) {
    // The last position is put one period before zero, so that a first frame at 0 counts as later
    // than its predecessor and gets a normal duration: with 0.04 it is 0 - (-0.04).
    _nextMicros = nowMicros;
    _lastDuration = formatPeriod;
    _lastPts = -formatPeriod;
}

VideoPacingDecision VideoPacer::Next(double pts, double clock, double framePeriod, int64_t nowMicros) {
    VideoPacingDecision out;
    out.Previous = _lastPts;
    double d = pts - _lastPts;
    // Written as a negation so that a position that is not a number is dropped too. The state
    // stays untouched, and the next frame is still compared with the last good one.
    if (!(pts > _lastPts)) {
        out.Action = VideoPacingDecision::Kind::DropNonMonotonic;
        out.Delta = d;
        return out;
    }
    // A gap of a second or more is taken for a jump in the stream, not for a duration; the
    // previous duration stands in for it.
    if (!(d > 0.0 && d < 1.0))
        d = _lastDuration;
    // Stored before the lateness test, so a frame dropped as late still counts as the predecessor
    // of the next one. Otherwise the next duration would span both frames.
    _lastPts = pts;
    _lastDuration = d;

    const double delta = pts - clock;
    out.Delta = delta;
    const double p = framePeriod > 0.0 ? framePeriod : kDefaultFramePeriod;
    // The limits scale with the frame period. At 0.04 s, h is 0.08, t is 0.02 and m is 0.004.
    const double h = 2 * p, t = p / 2, m = p / 10;
    // A late drop leaves the schedule where it was, so a run of dropped frames adds no waiting
    // time.
    if (delta <= -h) {
        out.Action = VideoPacingDecision::Kind::DropLate;
        return out;
    }
    // The step is the frame's duration times a factor that depends on how far the frame is from
    // the clock: 0.1 to 0.9 when clearly late, up to 1 when slightly late, exactly 1 within m, up
    // to 1.1 when slightly early and up to 5 when clearly early. With d and p 0.04, a delta of
    // -0.05 gives the factor 0.5 and about 20 ms; a delta of 0.03 gives 3.05 and about 122 ms.
    // From one period early the step is fixed at 4p.
    double w;
    if (delta <= -t)
        w = d * (0.1 + 0.8 * (delta + h) / (h - t));
    else if (delta <= -m)
        w = d * (0.9 + 0.1 * (delta + t) / (t - m));
    else if (delta < m)
        w = d;
    else if (delta < t)
        w = d * (1.0 + 0.1 * (delta - m) / (t - m));
    else if (delta < p)
        w = d * (1.1 + 3.9 * (delta - t) / (p - t));
    else
        w = 4 * p;
    out.StepMicros = int64_t(w * 1e6);
    // The schedule runs on: a render that fell behind presents without waiting until it has
    // caught up, while the shortened steps of late frames bring it back towards the clock.
    _nextMicros += out.StepMicros;
    // The time already spent since the schedule was set is taken off. Reset at 1,000,000 and a
    // step of 40,000 make the frame due at 1,040,000; asked at 1,010,000, the wait is 30,000. If
    // the schedule runs more than four periods ahead, just this one step is waited.
    int64_t wait = _nextMicros - nowMicros;
    if (wait < 0)
        wait = 0;
    else if (wait > int64_t(4 * p * 1e6))
        wait = out.StepMicros;
    out.WaitMicros = wait > kMinSleepMicros ? wait : 0;
    return out;
}

// ---- the render ---------------------------------------------------------------------------

class VideoDeviceRender final : public IVideoDeviceRender {
public:
    explicit VideoDeviceRender(VideoPlaybackDeviceFactory factory);
    ~VideoDeviceRender() override;

    // The source, stream and clock are plain members that the threads read without a lock, so they
    // must be set before Start and left alone until Stop has returned.
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source = std::move(source); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
        if (type == MediaType::Video)
            _stream = std::move(id);
    }

    ErrInfo Init(BaseParamStruct& params) override;
    void Deinit() override;
    ErrInfo Start() override;
    void Stop() override;
    // Turns false when the window asks to close, although both threads still run; Stop tests
    // `_started` alone and is still needed to join them.
    bool IsStarted() override { return _started.load() && !_closed.load(); }

    std::shared_ptr<const VideoFormat> QueryVideoFormat() const override { return _deviceInfo.Format; }
    // The position is a count of frames handed to the device, so dropped frames do not advance it.
    VideoPosition GetVideoPlaybackPosition() const override {
        return _deviceInfo.Format ? VideoPosition(_presented.load(), _deviceInfo.Format->GetFrameRate()) : VideoPosition();
    }
    void SetSyncClockSource(std::shared_ptr<ISyncClock> clock) override { _clock = std::move(clock); }
    bool HasDeviceFailed() const override { return _deviceFailed.load(); }

    double GetClock() const override { return GetVideoPlaybackPosition().GetSeconds(); }
    void SetClockCallback(std::function<void(double)>) override {}

private:
    void _MethodRecord(const std::wstring& text) const;
    void _PreloadThread();
    void _DispatchThread();
    VideoBufferPtr _TakeFromCache();
    VideoBufferPtr _WaitAndGetNextFrameToPresent(VideoPacer& pacer);

    const VideoPlaybackDeviceFactory _factory;
    const std::shared_ptr<IDebugLog> _log;
    const bool _loadStatOn;
    const bool _blitStatOn;
    const bool _methodRecordsOn;
    std::thread _preload;
    std::thread _dispatch;
    std::atomic<bool> _started{false};
    std::atomic<bool> _closed{false};
    std::atomic<bool> _deviceFailed{false};
    std::mutex _cacheMutex;
    std::condition_variable _arrived;  // a frame entered the cache, or Stop
    std::deque<VideoRenderCacheElement> _cache;
    // Guards no data. The preload thread holds it except while it waits on `_wake`, which lets
    // Stop notify without missing it. Where both mutexes are held, this one is taken before
    // `_cacheMutex`.
    std::mutex _waitMutex;
    std::condition_variable _wake;
    std::shared_ptr<IMediaSource> _source;
    MediaStreamID _stream;
    std::shared_ptr<ISyncClock> _clock;
    std::atomic<int64_t> _presented{0};
    // A set Format also marks the render as initialised. The threads read this structure without a
    // lock, so it changes only while they are not running.
    VideoPlaybackDeviceInfo _deviceInfo;
    // Converted once in Init, so that the dispatch thread's exception handler has a narrow string
    // ready for the real-time log.
    std::string _deviceNameUtf8;
};

namespace video_render_impl {

// State 1 counts as off; without a log the answer is false, so the statistics stay on.
bool StreamSwitchedOff(const std::shared_ptr<IDebugLog>& log, const wchar_t* stream) {
    return log && log->GetLogStreamState(stream) == 1;
}

std::shared_ptr<IDebugLog> RenderLog() {
    Environment env;
    return env->DebugLog();
}

}  // namespace video_render_impl

// The flags are computed from `_log`, which must therefore stay declared before them.
// `_methodRecordsOn` is false without a log, which is why _MethodRecord uses the pointer
// unchecked.
VideoDeviceRender::VideoDeviceRender(VideoPlaybackDeviceFactory factory)
    : _factory(std::move(factory)),
      _log(RenderLog()),
      _loadStatOn(!StreamSwitchedOff(_log, L"VideoDeviceRender-Load-Stat")),
      _blitStatOn(!StreamSwitchedOff(_log, L"VideoDeviceRender-Blit-Stat")),
      _methodRecordsOn(_log && _log->IsLogEnabled(L"VideoDeviceRender")) {
    _MethodRecord(L"VideoDeviceRender: constructed");
}

// Joins the threads through Deinit; destroying a std::thread that is still joinable would end the
// process.
VideoDeviceRender::~VideoDeviceRender() {
    Deinit();
    _MethodRecord(L"VideoDeviceRender: destructed");
}

void VideoDeviceRender::_MethodRecord(const std::wstring& text) const {
    if (_methodRecordsOn)
        _log->LogRecord(std::wstring_view(text), 1);
}

// Misuse throws: no info, a second Init without Deinit, or a render that is started. A bad format
// or an empty name returns an error and stores nothing, so Init can be tried again.
ErrInfo VideoDeviceRender::Init(BaseParamStruct& params) {
    auto* info = static_cast<VideoDeviceRenderInfo*>(params);
    if (!info || _deviceInfo.Format || _started.load())
        throw std::exception();
    ErrInfo ei(ERR_LOCATION);
    _MethodRecord(L"VideoDeviceRender: Init device = " + info->DeviceName);
    const auto& format = info->Format;
    if (!format || !format->IsValidVideoFormat() || !format->IsRasterVideoFormat() || info->DeviceName.empty())
        return ei.StrError(L"Error: Empty or invalid video format"), ei;
    _deviceInfo.DeviceName = info->DeviceName;
    _deviceInfo.Format = format;
    _deviceInfo.FullScreen = info->FullScreen;
    _deviceNameUtf8 = text::UTF16_UTF8(info->DeviceName);
    _presented.store(0);
    return ei;
}

void VideoDeviceRender::Deinit() {
    if (!_deviceInfo.Format)
        return;
    // The threads read `_deviceInfo`, so they must have ended before it is cleared below.
    Stop();
    _MethodRecord(L"VideoDeviceRender: Deinit device = " + _deviceInfo.DeviceName);
    _deviceInfo = VideoPlaybackDeviceInfo();
    _deviceNameUtf8.clear();
    _presented.store(0);
}

// Success means that the threads run, not that a window opened. The device is opened later on the
// dispatch thread, and a failure there shows in HasDeviceFailed. A second Start while started does
// nothing and returns success.
ErrInfo VideoDeviceRender::Start() {
    ErrInfo ei(ERR_LOCATION);
    if (!_deviceInfo.Format)
        return ei.StrError(L"Error: Cannot start without previous successful init"), ei;
    if (_started.load())
        return ei;
    if (!_source)
        return ei.StrError(L"Error: Cannot start without a connected media source; device = " + _deviceInfo.DeviceName),
               ei;
    if (!_clock)
        return ei.StrError(L"Error: Cannot start without a sync clock source; device = " + _deviceInfo.DeviceName), ei;
    _MethodRecord(L"VideoDeviceRender: Start device = " + _deviceInfo.DeviceName);
    // Set before the threads exist, because their loops end as soon as they see it false.
    _started.store(true);
    _closed.store(false);
    _deviceFailed.store(false);
    _preload = std::thread([this] { _PreloadThread(); });
    _dispatch = std::thread([this] { _DispatchThread(); });
    _wake.notify_one();
    return ei;
}

// Must not be called from one of the render's own threads, since it joins them. It returns only
// after a running GetMediaData, Blit or pacing sleep has finished.
void VideoDeviceRender::Stop() {
    if (!_started.load())
        return;
    _started.store(false);
    _MethodRecord(L"VideoDeviceRender: Stop device = " + _deviceInfo.DeviceName);
    {
        // The preload thread tests `_started` and begins its wait under this mutex, so the
        // notification cannot fall between the two and be lost.
        std::lock_guard<std::mutex> lock(_waitMutex);
        _wake.notify_all();
    }
    {
        // Same rule for the dispatch thread, which tests its wait condition under the cache mutex.
        // The two mutexes are taken one after the other here, not nested.
        std::lock_guard<std::mutex> cache(_cacheMutex);
        _arrived.notify_all();
    }
    if (_preload.joinable())
        _preload.join();
    if (_dispatch.joinable())
        _dispatch.join();
}

// ---- cache preload ------------------------------------------------------------------------

void VideoDeviceRender::_PreloadThread() {
    // A render thread, also when the system refuses it a real-time priority: what it logs goes
    // through the real-time ring (the source it pulls may log too).
    rtlog::MarkThisThreadRealtime();
    _MethodRecord(L"VideoDeviceRender: Preload thread started; device = " + _deviceInfo.DeviceName);
    impl::TimeStatistics load(L"Statistic (microsec) VideoDeviceRender-Load", 1, impl::MicrosecondsPerClockTick());
    load.Enable(_loadStatOn);
    MinuteDetector minute;
    // A refused priority is logged, and the thread goes on with the one it has.
    if (const int64_t err = os::MyThread::MakeCurrentThreadRealtime(os::DispatchRealtimeFifo, -5); err != 0) {
        ErrInfo ei(ERR_LOCATION);
        ei.ApiError(uint32_t(err), L"MakeCurrentThreadRealtime() error");
        if (_log)
            _log->LogRecord(L"VideoDeviceRender: Preload thread can not set realtime priority; device = " +
                            _deviceInfo.DeviceName + L" ; " + ei.GetErrorTextShort());
        ei.Silent();
    }
    const double period = PeriodOf(_deviceInfo.Format->GetFrameRate());
    // One frame period in microseconds, 40,000 when the format gives none.
    const auto idle = std::chrono::microseconds(int64_t((period > 0 ? period : kDefaultFramePeriod) * 1e6));
    DurStatData data;
    std::unique_lock<std::mutex> lock(_waitMutex);
    while (_started.load()) {
        MediaBuffer buffer;
        {
            impl::DuraMeasureWrapper measure(load);
            buffer = _source->GetMediaData();
        }
        if (buffer.IsEmpty()) {
            // Nothing to give: ask again about one frame later. Takes from the cache notify on
            // every try; only Stop ends this wait early.
            _wake.wait_for(lock, idle, [this] { return !_started.load(); });
            continue;
        }
        // Buffers of other streams, or without a picture, are discarded here and the next one is
        // pulled.
        if (buffer.video && buffer.streamId == _stream) {
            std::lock_guard<std::mutex> cache(_cacheMutex);
            _cache.emplace_back(std::move(buffer.video));
            _arrived.notify_one();
        }
        // Waits for room. The size is read again after each wake-up, since a wake-up may come
        // without a frame having been taken.
        while (_started.load()) {
            size_t size;
            {
                std::lock_guard<std::mutex> cache(_cacheMutex);
                size = _cache.size();
            }
            if (size < kVideoCacheFrames)
                break;
            if (_loadStatOn && minute.CheckMinue()) {
                load.GetStatistics(data);
                data.ToLog();
            }
            _wake.wait(lock);
        }
    }
    lock.unlock();
    if (_loadStatOn) {
        load.GetStatistics(data);
        data.ToLog();
    }
    _MethodRecord(L"VideoDeviceRender: Preload thread ended; device = " + _deviceInfo.DeviceName);
}

// Wakes the preload thread before taking, on every try that finds the cache below its limit. With
// five frames the first take stays quiet and leaves four; the next one sees four and notifies. It
// does so without `_waitMutex`, because taking that while holding the cache mutex would reverse
// the lock order and could deadlock.
VideoBufferPtr VideoDeviceRender::_TakeFromCache() {
    std::lock_guard<std::mutex> cache(_cacheMutex);
    if (_cache.size() < kVideoCacheFrames)
        _wake.notify_one();
    if (_cache.empty())
        return {};
    VideoBufferPtr frame = std::move(_cache.front().frame);
    _cache.pop_front();
    return frame;
}

// ---- frame dispatch -----------------------------------------------------------------------

VideoBufferPtr VideoDeviceRender::_WaitAndGetNextFrameToPresent(VideoPacer& pacer) {
    // Dropped frames are used up one after another without sleeping, until a frame is due to be
    // shown or the cache is empty.
    for (;;) {
        VideoBufferPtr frame = _TakeFromCache();
        if (!frame)
            return {};
        const double pts = frame->GetVideoPositionSeconds();
        const double clock = _clock->GetClock();
        // The period comes from the frame itself; 0 makes the pacer fall back to its default.
        const double period = PeriodOf(frame->GetFormatFrameRate());
        const VideoPacingDecision decision = pacer.Next(pts, clock, period, NowMicros());
        switch (decision.Action) {
        case VideoPacingDecision::Kind::DropNonMonotonic:
            rtlog::Write(0, "VideoDeviceRender: Non-monotonic PTS; frame dropped; buffer_pts=%.6f, previous=%.6f, delta=%.6f",
                         pts, decision.Previous, decision.Delta);
            continue;
        case VideoPacingDecision::Kind::DropLate:
            rtlog::Write(0, "VideoDeviceRender: Late frame dropped; buffer_pts=%.6f, audio_clock=%.6f, delta=%.6f", pts,
                         clock, decision.Delta);
            continue;
        case VideoPacingDecision::Kind::Present: break;
        }
        // Sleeps before handing the frame over, so the caller can show it at once.
        if (decision.WaitMicros > 0)
            SleepWholeMicros(decision.WaitMicros);
        return frame;
    }
}

void VideoDeviceRender::_DispatchThread() {
    rtlog::MarkThisThreadRealtime();
    _MethodRecord(L"VideoDeviceRender: Rendering thread started; device = " + _deviceInfo.DeviceName);
    std::shared_ptr<IVideoPlaybackDevice> device = _factory ? _factory(_deviceInfo) : nullptr;
    std::wstring why;
    if (!device) {
        why = L"no device of that name takes the format";
    } else if (ErrInfo opened = device->Open(_deviceInfo); !opened.IsOk()) {
        why = opened.GetErrorStr();
        opened.Silent();
        device.reset();  // the released device closes what it opened
    }
    if (device == nullptr) {
        // A missing display is known only here. Frames still leave the cache as they fall due:
        // a render that stopped taking them would back its source up (a demultiplexer whose
        // audio side goes on playing).
        _deviceFailed.store(true);
        if (_log)
            _log->LogRecord(L"VideoDeviceRender: Can`t open the video device; device = " + _deviceInfo.DeviceName +
                            L" ; " + why + L"; frames are taken as they fall due and not shown");
    }
    impl::TimeStatistics blit(L"Statistic (microsec) VideoDeviceRender-Blit", 1, impl::MicrosecondsPerClockTick());
    blit.Enable(_blitStatOn);
    MinuteDetector minute;
    if (const int64_t err = os::MyThread::MakeCurrentThreadRealtime(os::DispatchRealtimeFifo, -3); err != 0) {
        ErrInfo ei(ERR_LOCATION);
        ei.ApiError(uint32_t(err), L"MakeCurrentThreadRealtime() error");
        if (_log)
            _log->LogRecord(L"VideoDeviceRender: Rendering thread can not set realtime priority; device = " +
                            _deviceInfo.DeviceName + L" ; " + ei.GetErrorTextShort());
        ei.Silent();
    }
    const double formatPeriod = PeriodOf(_deviceInfo.Format->GetFrameRate());
    DurStatData data;
    VideoPacer pacer;
    while (_started.load()) {
        // Runs at the start and after each caught exception. Fresh pacing state keeps a stale
        // schedule or last position from affecting the frames that follow.
        pacer.Reset(NowMicros(), formatPeriod);
        try {
            while (_started.load()) {
                // MustClose also handles the window's events, so it is asked on each round. Once
                // `_closed` is set it is not asked again, and frames stay in the cache.
                if (device && (_closed.load() || device->MustClose())) {
                    // The window stays open and shows nothing more until Stop.
                    _closed.store(true);
                    SleepWholeMicros(kIdleMicros);
                    continue;
                }
                if (_blitStatOn && minute.CheckMinue()) {
                    blit.GetStatistics(data);
                    data.ToLog();
                }
                VideoBufferPtr frame = _WaitAndGetNextFrameToPresent(pacer);
                // The wait ends early on a frame or on Stop. Otherwise it times out, and the loop
                // gets back to the window's events.
                if (!frame) {
                    std::unique_lock<std::mutex> cache(_cacheMutex);
                    _arrived.wait_for(cache, std::chrono::microseconds(kIdleMicros),
                                      [this] { return !_cache.empty() || !_started.load(); });
                    continue;
                }
                // Without a device the frame has been paced like a shown one and is released here,
                // uncounted.
                if (!device)
                    continue;
                {
                    impl::DuraMeasureWrapper measure(blit);
                    device->Blit(std::move(frame));
                }
                // Comes after Blit, so a frame whose Blit threw is not counted.
                _presented.fetch_add(1);
            }
        } catch (...) {
            rtlog::Write(0, "VideoDeviceRender: Rendering thread crashed and will be re-entered; device = %s",
                         _deviceNameUtf8.c_str());
        }
    }
    if (_blitStatOn) {
        blit.GetStatistics(data);
        data.ToLog();
    }
    // Closed on the thread that opened it, as the window's context requires.
    if (device)
        device->Close();
    device.reset();
    _MethodRecord(L"VideoDeviceRender: Rendering thread ended; device = " + _deviceInfo.DeviceName);
}

std::shared_ptr<IVideoDeviceRender> CreateVideoDeviceRender() {
    return CreateVideoDeviceRender(&CreateVideoPlaybackDevice);
}

// An empty factory, or one that returns null, does not fail here or in Start; the dispatch thread
// then runs without a device and sets `_deviceFailed`.
std::shared_ptr<IVideoDeviceRender> CreateVideoDeviceRender(VideoPlaybackDeviceFactory factory) {
    return std::make_shared<VideoDeviceRender>(std::move(factory));
}

}  // namespace media
