/*
 * Runs the part that ALSA capture and playback share: set-up, a worker thread that moves audio,
 * error recovery and error reporting. Open configures the PCM and starts the worker, whose
 * RunWorker loop waits for the device and calls the direction's hooks to transfer; Shutdown ends
 * the thread before it closes the PCM. deviceMutex covers the worker's state and hooks, and
 * stateChanged wakes it from its waits. Errors take a separate path under _errorMutex: the worker
 * counts them, a snapshot is made when the minute changes, and a timer writes it to the log, so
 * the audio thread does no log output for them.
 */
#include "audiodevs/linux/alsa-stream-core.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "SimpleTimer.h"
#include "debuglog/RtLog.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "os/MyThread.h"
#include "text/string_format.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace media {

// Picks up the worker's snapshot once a second and writes it to the log on the timer thread.
class AlsaErrorReportTimer final : public cmn::SimpleTimer {
public:
    explicit AlsaErrorReportTimer(AlsaStreamCore& core) : _core(core) {}
    // The timer is stopped in this class's own destructor, while Expired and _core can still be
    // used by a call in progress.
    ~AlsaErrorReportTimer() override { SyncDestroy(); }

protected:
    void Expired() override {
        _core._WriteReport();
        // Armed again only after the report is written, so a slow log delays the next round
        // instead of overlapping it.
        StartTimer(1000);
    }

private:
    AlsaStreamCore& _core;
};

void AlsaPauseOneMillisecond() {
    timespec left{0, 1000000};
    // An interrupted sleep leaves the remaining time in `left`, and the loop sleeps on for just
    // that long.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

AlsaStreamCore::AlsaStreamCore(const wchar_t* title) : _title(title) {}

AlsaStreamCore::~AlsaStreamCore() { _reporter.reset(); }

// Works only from state Created. A failed Setup is returned with the state unchanged and no thread
// started.
ErrInfo AlsaStreamCore::Open(const AudioDeviceInitSettings& given, bool capture, const std::function<void()>& prepare,
                             std::function<void()> workerBody) {
    ErrInfo ei(ERR_LOCATION);
    if (state.load() != AudioDeviceState::Created)
        return ei.StrError(std::wstring(L"Cannot init: state is not Created. ") +
                           (capture ? L"Capture" : L"Playback") + L" device name: " + given.DeviceName),
               ei;
    settings.DeviceName = given.DeviceName;
    settings.Format = given.Format;
    settings.BufferSizeSamples = given.BufferSizeSamples;
    settings.PeriodSizeSamples = given.PeriodSizeSamples;
    settings.ExactPeriodSize = given.ExactPeriodSize;
    settings.RealtimeThread = given.RealtimeThread;
    ErrInfo setup = Setup(settings, capture);
    if (!setup)
        return setup;
    // Runs when ctx, frameBytes and periodBytes hold the granted sizes and before the worker
    // exists, so buffers can be sized from them without a lock.
    prepare();
    // Must come before the thread starts: a worker that finds Created leaves its loop at once.
    state = AudioDeviceState::Initialized;
    worker = std::thread(std::move(workerBody));
    return ei;
}

// Returns false unless the device is Initialized, so a started device has to be stopped first.
bool AlsaStreamCore::Shutdown() {
    if (state.load() != AudioDeviceState::Initialized)
        return false;
    {
        // The worker tests the state and begins its wait under this mutex, so the change cannot
        // fall between the two and lose the wake-up. The lock is released before the join because
        // the worker needs it to leave.
        std::lock_guard<std::mutex> lock(deviceMutex);
        state = AudioDeviceState::Created;
    }
    stateChanged.notify_all();
    if (worker.joinable())
        worker.join();
    // Comes after the join because the worker polls the PCM's descriptors without holding the
    // mutex.
    Close();
    settings = AudioDeviceInitSettings();
    return true;
}

void AlsaStreamCore::_EnterWorker() {
    rtlog::MarkThisThreadRealtime();
    if (settings.RealtimeThread) {
        // A refused priority is reported, but the worker carries on at its normal one.
        const int64_t rc = os::MyThread::MakeCurrentThreadRealtime(os::DispatchRealtimeFifo, 0);
        if (rc != 0)
            ErrInfo(ERR_LOCATION).ApiError(uint32_t(rc), "Can not set realtime priority");
    }
}

bool AlsaStreamCore::_DrainOver() {
    // The drain is over when the PCM ran dry (XRUN), played out all it held, or is no longer
    // running at all (a recovery prepared it: nothing is left to play).
    const snd_pcm_sframes_t avail = snd_pcm_avail(ctx.pcm);
    const snd_pcm_state_t pcmState = snd_pcm_state(ctx.pcm);
    return avail == -EPIPE || (avail >= 0 && uint64_t(avail) >= ctx.bufferFrames) ||
        (pcmState != SND_PCM_STATE_RUNNING && pcmState != SND_PCM_STATE_DRAINING);
}

// Holds deviceMutex except while it polls, sleeps or waits, or where a hook releases it. Each
// round checks the state, polls if waitForPoll is set, and then either follows a drain or makes
// one transfer. It returns only when the state is Created.
void AlsaStreamCore::RunWorker(AlsaWorkerHooks& hooks, short events) {
    _EnterWorker();
    std::unique_lock<std::mutex> lock(deviceMutex);
    auto pauseUnlocked = [&lock] {
        lock.unlock();
        AlsaPauseOneMillisecond();
        lock.lock();
    };
    for (;;) {
        if (state.load() == AudioDeviceState::Initialized)
            stateChanged.wait(lock);
        if (state.load() == AudioDeviceState::Created)
            return;
        if (!hooks.Active())
            continue;
        MinuteCheck();
        if (!hooks.BeforeTransfer(lock))
            continue;

        bool waited = false;
        if (waitForPoll) {
            const bool drainPause = hooks.DrainWaiting();
            // The mutex is free during the poll so that other threads can change the state
            // meanwhile. State and Active() are therefore checked again once it is retaken.
            lock.unlock();
            if (drainPause)
                AlsaPauseOneMillisecond();
            Poll();
            lock.lock();
            waited = true;
            if (state.load() == AudioDeviceState::Created)
                return;
            if (!hooks.Active())
                continue;
            const PollOutcome outcome = CheckEvents(events, hooks.DrainWaiting());
            if (outcome == PollOutcome::XrunAtDrainEnd) {
                hooks.EndDrain();
                continue;
            }
            if (outcome == PollOutcome::Failed) {
                // A failed recovery may leave the descriptors signalled, and the pause keeps the
                // loop from retrying at full speed.
                pauseUnlocked();
                continue;
            }
            if (outcome == PollOutcome::NotReady)
                continue;
        }

        if (hooks.DrainWaiting()) {
            if (_DrainOver()) {
                hooks.EndDrain();
                continue;
            }
            // Polling makes sense only while the PCM runs; until then the short pause below paces
            // the loop.
            if (snd_pcm_state(ctx.pcm) == SND_PCM_STATE_RUNNING)
                waitForPoll = true;
            if (!waited)
                pauseUnlocked();
            continue;
        }

        const int64_t n = hooks.Transfer();
        if (n == -EAGAIN) {
            // No room or no data yet: wait for it rather than recovering a healthy stream. A
            // poll that reported readiness without it must not make the worker spin.
            waitForPoll = true;
            pauseUnlocked();
        } else if (n < 0) {
            Recover(int(n));
            // A round that has already polled skips the extra pause and retries at once.
            if (!waited)
                pauseUnlocked();
        } else {
            if (snd_pcm_state(ctx.pcm) == SND_PCM_STATE_RUNNING)
                waitForPoll = true;
            hooks.Moved(uint64_t(n));
            // A Stop or Deinit ends the wait at once.
            const std::chrono::nanoseconds pace = PaceAfterTransfer(uint64_t(n));
            if (pace.count() > 0)
                stateChanged.wait_for(lock, pace);
        }
    }
}

ErrInfo AlsaStreamCore::Setup(const AudioDeviceInitSettings& wanted, bool capture) {
    ErrInfo ei("Init", __FILE__, __LINE__);
    const std::wstring& name = wanted.DeviceName;
    const wchar_t* const who = capture ? L". Capture device name: " : L". Playback device name: ";
    const int alsaFormat = GetAlsaPcmFormatFromAudioSampleType(wanted.Format.GetCodecType());
    if (alsaFormat < 0)
        return ei.StrError(L"Cannot init: format is not supported" + std::wstring(who) + name), ei;
    // Filled in a local context, so a refused PCM leaves the core's ctx untouched.
    PcmContext opened;
    opened.stream = capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    opened.format = alsaFormat;
    opened.channels = wanted.Format.GetNumberOfChannels();
    opened.rate = wanted.Format.GetSampleFrequency();
    opened.bufferFrames = wanted.BufferSizeSamples;
    opened.periodFrames = wanted.PeriodSizeSamples;
    opened.openMode = SND_PCM_NONBLOCK;
    const std::string utf8Name = text::UTF16_UTF8(name);
    ErrInfo pcmResult = InitPcm(utf8Name, opened);
    if (!pcmResult)
        return pcmResult;

    ctx = opened;
    pcmName = utf8Name;
    _deviceName = name;
    // Uses the width in memory: 24-bit samples packed in three bytes with 2 channels give 24 / 8 *
    // 2 = 6 bytes per frame, and a granted period of 480 frames then takes 2880 bytes.
    frameBytes = uint64_t(snd_pcm_format_physical_width(snd_pcm_format_t(ctx.format))) / 8 * ctx.channels;
    periodBytes = ctx.periodFrames * frameBytes;
    const int count = snd_pcm_poll_descriptors_count(ctx.pcm);
    int rc = 0;
    if (count < 0) {
        ei.StrError(L"Invalid poll descriptors count" + std::wstring(who) + name);
    } else {
        pollFds.assign(size_t(count), pollfd{});
        rc = snd_pcm_poll_descriptors(ctx.pcm, pollFds.data(), unsigned(count));
        if (rc < 0 && capture)
            ei.StrError(wstring_format(L"Unable to obtain poll descriptors for capture: %s. Capture device name: %s\n",
                                       snd_strerror(rc), pcmName.c_str()));
        else if (rc < 0)
            ei.StrError(wstring_format(L"Unable to obtain poll descriptors for playback: %s.  Playback device name: %s\n",
                                       snd_strerror(rc), pcmName.c_str()));
    }
    if (!ei) {
        // From here the PCM is open and held in ctx, so a failure must close it; the earlier
        // returns had nothing open.
        Close();
        return ei;
    }
    // The first transfers go straight to the PCM, which is not running yet; polling starts once it
    // is.
    waitForPoll = false;
    _lastMinute = -1;
    if (!_reporter)
        _reporter = std::make_unique<AlsaErrorReportTimer>(*this);
    _reporter->StartTimer(1000);
    return ei;
}

void AlsaStreamCore::Close() {
    // A Setup that failed on the poll descriptors gets here before the timer was made.
    if (_reporter)
        _reporter->CancelTimer();
    _reporter.reset();  // waits for a report being written
    {
        // What the last part of a minute counted is reported too, not lost with the device.
        std::lock_guard<std::mutex> lock(_errorMutex);
        _Snapshot();
    }
    _WriteReport();
    ErrInfo closed = DeinitPcm(ctx);
    ctx = PcmContext{};
    pcmName.clear();
    pollFds.clear();
    frameBytes = 0;
    periodBytes = 0;
    waitForPoll = true;
}

// Counts one error under its code; a value of 0 or more is ignored. Two calls with -EPIPE give one
// entry with count 2 and raise the total by 2.
void AlsaStreamCore::LogError(int code) {
    if (code >= 0)
        return;
    std::lock_guard<std::mutex> lock(_errorMutex);
    ++_errorTotal;
    for (size_t i = 0; i < _codeCount; ++i) {
        if (_counts[i].code == code) {
            ++_counts[i].count;
            return;
        }
    }
    // A full table adds to its last code rather than allocating on the worker.
    if (_codeCount == kMaxCodes) {
        ++_counts[kMaxCodes - 1].count;
        return;
    }
    _counts[_codeCount++] = CodeCount{code, 1};
}

// A failure that cannot be repaired is counted twice: once under its own code and once as a
// recovery error.
int AlsaStreamCore::Recover(int code) {
    LogError(code);
    // Silent: the error is counted above and reported by the timer; the library's own message
    // would be a synchronous write to stderr from the device thread.
    int rc = snd_pcm_recover(ctx.pcm, code, 1);
    if (rc < 0) {
        LogError(kRecoveryError);
        return rc;
    }
    // A recovered PCM may be prepared but not running, so the next round transfers without polling
    // to get it going again.
    waitForPoll = false;
    return 0;
}

void AlsaStreamCore::Poll() {
    // The 1 ms limit bounds how long the worker takes to notice a state change. The outcome is
    // read from the descriptors in CheckEvents.
    poll(pollFds.data(), nfds_t(pollFds.size()), 1);
}

AlsaStreamCore::PollOutcome AlsaStreamCore::CheckEvents(short wanted, bool drainEnding) {
    unsigned short revents = 0;
    // ALSA must translate the raw events, since a plugin's descriptors may signal something other
    // than their plain poll meaning.
    snd_pcm_poll_descriptors_revents(ctx.pcm, pollFds.data(), unsigned(pollFds.size()), &revents);
    if (revents & POLLERR) {
        int rc = 0;
        switch (snd_pcm_state(ctx.pcm)) {
            case SND_PCM_STATE_XRUN:
                // An underrun is the expected end of a drain, so it is neither counted nor
                // recovered.
                if (drainEnding)
                    return PollOutcome::XrunAtDrainEnd;
                rc = Recover(-EPIPE);
                break;
            case SND_PCM_STATE_SUSPENDED:
                rc = Recover(-ESTRPIPE);
                break;
            default:
                LogError(kUndefinedError);
                rc = -1;
                break;
        }
        if (rc < 0)
            return PollOutcome::Failed;
    }
    // After a successful recovery the events from before it still count, so the transfer can
    // follow in the same round.
    return (revents & wanted) ? PollOutcome::Ready : PollOutcome::NotReady;
}

void AlsaStreamCore::RestartPace() {
    _paceStart = std::chrono::steady_clock::now();
    _pacedFrames = 0;
}

// Slows the worker when the PCM itself does not, that is, when a whole buffer is still available
// after a transfer. It then compares the frames moved since _paceStart with those due by the
// clock, allowing one buffer of lead. At 48000 Hz with a buffer of 1920, 2880 frames moved in 10
// ms give 2880 - 480 - 1920 = 480 frames ahead, a wait of 10 ms.
std::chrono::nanoseconds AlsaStreamCore::PaceAfterTransfer(uint64_t frames) {
    const auto now = std::chrono::steady_clock::now();
    const snd_pcm_sframes_t ready = snd_pcm_avail_update(ctx.pcm);
    if (ready < 0 || uint64_t(ready) < ctx.bufferFrames || ctx.rate == 0 || ctx.bufferFrames == 0) {
        // The PCM holds (or gives) only what its clock allows: it paces the worker.
        _paceStart = now;
        _pacedFrames = 0;
        return std::chrono::nanoseconds(0);
    }
    _pacedFrames += frames;
    const double due = std::chrono::duration<double>(now - _paceStart).count() * double(ctx.rate);
    const double ahead = double(_pacedFrames) - due - double(ctx.bufferFrames);
    if (ahead <= 0.0) {
        // Far behind (the source kept the worker): measure afresh rather than catch up flat out.
        if (ahead < -2.0 * double(ctx.bufferFrames)) {
            _paceStart = now;
            _pacedFrames = 0;
        }
        return std::chrono::nanoseconds(0);
    }
    // One wait covers at most a period, so with a period of 480 a lead of 1000 frames still waits
    // 10 ms and the rest is made up after later transfers.
    const double waitFrames = std::min(ahead, double(std::max<uint64_t>(ctx.periodFrames, 1)));
    return std::chrono::nanoseconds(int64_t(waitFrames / double(ctx.rate) * 1e9));
}

void AlsaStreamCore::MinuteCheck() {
    // Only a change of this number matters: 3725 seconds are 62 full minutes, which gives 2.
    const int64_t minute = int64_t(hrt::GetClock() / hrt::GetClockFreq() / 60 % 60);
    if (minute == _lastMinute)
        return;
    // The first call after Setup finds -1 and only records the minute, as there is no finished one
    // to report.
    if (_lastMinute >= 0) {
        std::lock_guard<std::mutex> lock(_errorMutex);
        _Snapshot();
    }
    _lastMinute = minute;
}

// Call with _errorMutex held. Adds the counts to the pending report instead of replacing it: 3
// errors not yet written and 2 new ones of the same code become 5. Without new errors no report is
// requested.
void AlsaStreamCore::_Snapshot() {
    if (_errorTotal == 0)
        return;
    // Codes once seen stay listed (with count 0 when quiet) in later reports.
    for (size_t i = 0; i < _codeCount; ++i) {
        size_t j = 0;
        while (j < _pendingCount && _pending[j].code != _counts[i].code)
            ++j;
        if (j == _pendingCount && _pendingCount < kMaxCodes)
            _pending[_pendingCount++] = CodeCount{_counts[i].code, 0};
        if (j < kMaxCodes)
            _pending[j].count += _counts[i].count;
        _counts[i].count = 0;
    }
    _errorTotal = 0;
    _reportPending = true;
}

void AlsaStreamCore::_WriteReport() {
    CodeTable codes;
    size_t n = 0;
    // A check without the lock keeps the usual idle second cheap; it is repeated under the lock
    // before the report is taken.
    if (!_reportPending.load())
        return;
    {
        std::lock_guard<std::mutex> lock(_errorMutex);
        if (!_reportPending)
            return;
        // The table is copied so that the text is built and logged without _errorMutex, which the
        // worker needs to count an error.
        codes = _pending;
        n = _pendingCount;
        for (size_t i = 0; i < _pendingCount; ++i)
            _pending[i].count = 0;
        _reportPending = false;
    }
    // Codes are negative, so the order is ascending by value: -86 is listed before -32.
    std::sort(codes.begin(), codes.begin() + long(n),
              [](const CodeCount& a, const CodeCount& b) { return a.code < b.code; });
    std::wstring text = _title;
    text += L"Device name: " + _deviceName + L"\n";
    for (size_t i = 0; i < n; ++i) {
        std::wstring name;
        if (codes[i].code == kRecoveryError)
            name = L"Recovery error";
        else if (codes[i].code == kUndefinedError)
            name = L"Undefined error";
        else
            name = text::UTF8_UTF16(snd_strerror(codes[i].code));
        text += L"Error name: " + name + L". Count: " + std::to_wstring(codes[i].count) + L"\n";
    }
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::move(text));
}

}  // namespace media
