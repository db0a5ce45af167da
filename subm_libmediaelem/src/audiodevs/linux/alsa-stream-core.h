#pragma once

// What the ALSA playback and capture devices share: their life cycle (state, settings, worker
// thread), the open PCM with its poll descriptors, recovery, pacing, and the per-minute error
// statistics. Internal to the ALSA devices.
//
// Error counting runs on the device worker and never allocates: codes live in a fixed table.
// The once-a-minute report is snapshotted by the worker and formatted and logged on the shared
// timer thread, so the worker never writes to the log itself.

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/linux/alsa-pcm.h"

namespace media {

class AlsaErrorReportTimer;

// What one direction adds to the worker loop both devices run (AlsaStreamCore::RunWorker).
// Every hook runs on the worker with the device's mutex held.
class AlsaWorkerHooks {
public:
    virtual ~AlsaWorkerHooks() = default;
    // Whether the worker has work: the device is started (or, playing, drains).
    virtual bool Active() const = 0;
    // Before the poll and the transfer: the playback worker pulls its next block here, letting
    // go of the lock meanwhile. False when the state changed meanwhile: the loop goes round.
    virtual bool BeforeTransfer(std::unique_lock<std::mutex>&) { return true; }
    // True while a drain waits for the PCM to play out what it holds, with nothing to write.
    virtual bool DrainWaiting() const { return false; }
    // The drain is over.
    virtual void EndDrain() {}
    // One transfer between the device's period buffer and the PCM: the frames moved, or the
    // PCM's negative error code.
    virtual int64_t Transfer() = 0;
    // After `frames` moved.
    virtual void Moved(uint64_t frames) = 0;
};

class AlsaStreamCore {
public:
    // The device's own codes in the statistics.
    static constexpr int kRecoveryError = -1000;
    static constexpr int kUndefinedError = -1001;

    // `title` opens every report ("Playback device error statistics.\n").
    explicit AlsaStreamCore(const wchar_t* title);
    ~AlsaStreamCore();

    // ---- the life cycle of both directions ----
    // The device's Init: refuses a device that is not Created; otherwise keeps the settings,
    // sets up the PCM (Setup), lets the device make its own buffers (`prepare`, once the PCM's
    // sizes are known) and starts the worker, which waits for Start.
    ErrInfo Open(const AudioDeviceInitSettings& given, bool capture, const std::function<void()>& prepare,
                 std::function<void()> workerBody);
    // The device's Deinit once it is stopped: ends and joins the worker, closes the PCM and
    // forgets the settings. False, with nothing done, when the device was not Initialized.
    bool Shutdown();
    // The worker's body for both directions: waits for Start, polls the PCM for `events`
    // (POLLOUT or POLLIN), recovers from its errors, and transfers a period (or what is ready of
    // one) at a time through the hooks, kept to the PCM's pace; returns once the device is
    // de-initialised.
    void RunWorker(AlsaWorkerHooks& hooks, short events);

    std::atomic<AudioDeviceState> state{AudioDeviceState::Created};
    AudioDeviceInitSettings settings;
    // Guards the state changes and the PCM.
    std::mutex deviceMutex;
    std::condition_variable stateChanged;
    std::thread worker;

    // The device's Init from the format check on: maps the format, opens and configures the
    // PCM (its error passes unchanged), works out the sizes and gets the poll descriptors. A
    // failure leaves no PCM open.
    ErrInfo Setup(const AudioDeviceInitSettings& wanted, bool capture);
    // Closes the PCM, reports what is still counted, and resets to the closed state.
    void Close();

    // Counts a negative code.
    void LogError(int code);
    // Counts the code and recovers; 0 or the failure code (counted as a recovery error).
    int Recover(int code);

    enum class PollOutcome { Ready, NotReady, Failed, XrunAtDrainEnd };
    // Looks at the events after a poll and handles POLLERR by the PCM's state: XRUN and
    // SUSPENDED are recovered, any other state counts as undefined. `wanted` is POLLOUT or POLLIN.
    // With `drainEnding` an XRUN is left to the caller as the end of its drain.
    PollOutcome CheckEvents(short wanted, bool drainEnding);
    // Polls the descriptors for at most 1 ms (called with the device mutex released).
    void Poll();
    // Once a minute of the monotonic clock, hands the counts to the reporter.
    void MinuteCheck();

    // A PCM that never makes the worker wait (ALSA's null PCM, a file PCM over it) would have it
    // transfer flat out; such a PCM is kept to its nominal rate here. Called by the worker after
    // each transfer of `frames`: how long to wait before the next one. Zero while the PCM paces
    // the worker itself (after the transfer it has less than its buffer ready); otherwise the
    // time by which the worker is more than a buffer ahead of the rate, at most one period.
    std::chrono::nanoseconds PaceAfterTransfer(uint64_t frames);
    // Measures from now on (at Start).
    void RestartPace();

    PcmContext ctx;
    std::string pcmName;
    std::vector<pollfd> pollFds;
    uint64_t frameBytes = 0;
    uint64_t periodBytes = 0;
    bool waitForPoll = true;

private:
    friend class AlsaErrorReportTimer;
    struct CodeCount {
        int code = 0;
        uint32_t count = 0;
    };
    static constexpr size_t kMaxCodes = 24;
    using CodeTable = std::array<CodeCount, kMaxCodes>;

    // First thing on the worker: its records go through the real-time ring, and it runs at
    // real-time priority when the settings ask for it.
    void _EnterWorker();
    // A drain whose PCM has played out what it held (or runs no more).
    bool _DrainOver();
    void _Snapshot();  // under _errorMutex
    void _WriteReport();  // from any thread but the worker

    std::chrono::steady_clock::time_point _paceStart{};
    uint64_t _pacedFrames = 0;  // transferred since _paceStart

    const wchar_t* _title;
    std::wstring _deviceName;
    int64_t _lastMinute = -1;

    std::mutex _errorMutex;
    uint32_t _errorTotal = 0;
    CodeTable _counts{};
    size_t _codeCount = 0;
    CodeTable _pending{};  // the snapshot waiting for the reporter
    size_t _pendingCount = 0;
    std::atomic<bool> _reportPending{false};  // lets the reporter skip the lock while quiet
    std::unique_ptr<AlsaErrorReportTimer> _reporter;
};

// Sleeps 1 ms, resuming after signals.
void AlsaPauseOneMillisecond();

}  // namespace media
