#include "audiodevs/linux/audio-playback-device-alsa.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "aligned-memory-buffer.h"
#include "audiodevs/linux/alsa-stream-core.h"
#include "debuglog/RtLog.h"
#include "os/system_helpers.h"

namespace media {

namespace {
// The longest Stop waits for a pull in flight.
constexpr std::chrono::seconds kAlsaStopPullWait{2};
}  // namespace

AudioPlaybackDeviceAlsa::AudioPlaybackDeviceAlsa()
    : _core(std::make_unique<AlsaStreamCore>(L"Playback device error statistics.\n")) {}

AudioPlaybackDeviceAlsa::~AudioPlaybackDeviceAlsa() { Deinit(); }

bool AudioPlaybackDeviceAlsa::Started() const {
    const AudioDeviceState state = _core->state.load();
    return state == AudioDeviceState::Started || state == AudioDeviceState::Draining;
}

AudioDeviceState AudioPlaybackDeviceAlsa::GetState() const {
    return _core->state.load();
}

uint32_t AudioPlaybackDeviceAlsa::GetSampleFrequency() const {
    return _core->settings.Format.GetSampleFrequency();
}

uint32_t AudioPlaybackDeviceAlsa::GetActualPeriodSizeSamples() const {
    return _partitionerOn ? _core->settings.PeriodSizeSamples : uint32_t(_core->ctx.periodFrames);
}

ErrInfo AudioPlaybackDeviceAlsa::Init(const AudioDeviceInitSettings& settings) {
    return _core->Open(settings, false, [this] { _SetUpPartitioner(); }, [this] { _ProcThread(); });
}

void AudioPlaybackDeviceAlsa::_SetUpPartitioner() {
    if (!_core->settings.ExactPeriodSize || _core->ctx.periodFrames == _core->settings.PeriodSizeSamples) {
        _ResetPartitioner();
        return;
    }
    _partitionerOn = true;
    _blockBytes = uint64_t(_core->settings.PeriodSizeSamples) * _core->frameBytes;
    _block.assign(_blockBytes, 0);
    _blockRemaining = 0;
    _blockDelivered = 0;
    _recvBlock = &AudioPlaybackDeviceAlsa::_RecvViaPartitioner;
}

void AudioPlaybackDeviceAlsa::_ResetPartitioner() {
    _partitionerOn = false;
    _block.clear();
    _blockBytes = 0;
    _blockRemaining = 0;
    _blockDelivered = 0;
    _recvBlock = &AudioPlaybackDeviceAlsa::_RecvDirectly;
}

ErrInfo AudioPlaybackDeviceAlsa::Start() {
    ErrInfo ei(ERR_LOCATION);
    const std::wstring& name = _core->settings.DeviceName;
    if (_core->state.load() != AudioDeviceState::Initialized)
        return ei.StrError(L"Cannot start: not initialized. Playback device name: " + name), ei;
    if (!_dataCallback && !_bufferCallback)
        return ei.StrError(L"Cannot start: source callback not set. Playback device name: " + name), ei;
    if (!IsPcmInterleavedAudioType(_core->settings.Format.GetCodecType()))
        return ei.StrError(L"Cannot start: wrong audio format. Playback device name: " + name), ei;
    if (_bufferCallback)
        _audioBuffer = AudioBuffer::Allocate(_core->settings.Format);
    _playbackPosition = 0;
    {
        std::lock_guard<std::mutex> lock(_core->deviceMutex);
        if (snd_pcm_state(_core->ctx.pcm) == SND_PCM_STATE_SETUP) {
            const int rc = snd_pcm_prepare(_core->ctx.pcm);
            if (rc < 0 && _core->Recover(rc) < 0) {
                _audioBuffer.reset();
                return ei.StrError(L"Cannot start: unable to recover after failed prepare. Playback device name: " +
                                   name),
                       ei;
            }
        }
        _core->RestartPace();
        _core->state = AudioDeviceState::Started;
    }
    _core->stateChanged.notify_all();
    return ei;
}

void AudioPlaybackDeviceAlsa::Stop() {
    if (!Started())
        return;
    {
        std::unique_lock<std::mutex> lock(_core->deviceMutex);
        _core->state = AudioDeviceState::Initialized;
        // A pull in flight still writes into the worker's buffer and the partitioner; the
        // render's deadline ends it within half a period.
        if (!_pullDone.wait_for(lock, kAlsaStopPullWait, [this] { return !_inPull; }))
            rtlog::Write(1, "AlsaPlayback '%s': stopped while the source still answers a pull",
                         _core->pcmName.c_str());
        if (snd_pcm_state(_core->ctx.pcm) == SND_PCM_STATE_RUNNING) {
            const int rc = snd_pcm_drop(_core->ctx.pcm);
            if (rc < 0)
                _core->Recover(rc);
        }
        if (_partitionerOn)
            _blockRemaining = 0;
        _audioBuffer.reset();
    }
    _core->stateChanged.notify_all();
}

void AudioPlaybackDeviceAlsa::Deinit() {
    if (Started())
        Stop();
    if (_core->Shutdown())
        _ResetPartitioner();
}

uint64_t AudioPlaybackDeviceAlsa::_InvokeUserCallBack(uint8_t* data, uint64_t n) {
    if (_bufferCallback) {
        if (!_audioBuffer || !_audioBuffer->GetBufferPtr())
            return 0;
        _audioBuffer->GetBufferPtr()->AttachMemoryToBuffer(data, n, n);
        _bufferCallback(_audioBuffer);
        return std::min<uint64_t>(_audioBuffer->GetDataSize(), n);
    }
    if (_dataCallback)
        return std::min<uint64_t>(_dataCallback(data, n), n);
    return 0;
}

bool AudioPlaybackDeviceAlsa::_RecvDirectly(uint8_t* data, uint64_t n) {
    const uint64_t delivered = _InvokeUserCallBack(data, n);
    if (delivered >= n)
        return true;
    std::memset(data + delivered, 0, n - delivered);
    return false;
}

bool AudioPlaybackDeviceAlsa::_RecvViaPartitioner(uint8_t* dst, uint64_t n) {
    uint64_t copied = 0;
    if (_blockRemaining > _blockBytes) {
        _blockRemaining = 0;
    } else {
        while (copied < n) {
            if (_blockRemaining == 0) {
                _blockDelivered = _InvokeUserCallBack(_block.data(), _blockBytes);
                _blockRemaining = _blockDelivered;
                if (_blockRemaining == 0)
                    break;
            }
            const uint64_t take = std::min(_blockRemaining, n - copied);
            std::memcpy(dst + copied, _block.data() + (_blockDelivered - _blockRemaining), take);
            copied += take;
            _blockRemaining -= take;
            // A short block is the source's end: nothing more is asked for.
            if (_blockRemaining == 0 && _blockDelivered < _blockBytes)
                break;
        }
    }
    if (copied == n)
        return true;
    std::memset(dst + copied, 0, n - copied);
    return false;
}

void AudioPlaybackDeviceAlsa::_EndDrain() {
    _core->state = AudioDeviceState::Initialized;
    if (_completeCallback)
        _completeCallback();
    _core->Recover(-EPIPE);
}

void AudioPlaybackDeviceAlsa::_ProcThread() {
    AlsaStreamCore& core = *_core;
    core.EnterWorker();
    std::vector<uint8_t> buffer(core.periodBytes, 0);
    std::unique_lock<std::mutex> lock(_core->deviceMutex);
    uint64_t pending = 0;
    uint8_t* ptr = buffer.data();
    auto pauseUnlocked = [&lock] {
        lock.unlock();
        AlsaPauseOneMillisecond();
        lock.lock();
    };
    for (;;) {
        if (_core->state.load() == AudioDeviceState::Initialized)
            _core->stateChanged.wait(lock);
        if (_core->state.load() == AudioDeviceState::Created)
            return;
        if (!Started())
            continue;
        core.MinuteCheck();

        if (pending == 0 && _core->state.load() == AudioDeviceState::Started) {
            // The source is pulled without the lock: a slow one must not hold Stop or Deinit.
            _inPull = true;
            lock.unlock();
            const bool full = (this->*_recvBlock)(buffer.data(), core.periodBytes);
            lock.lock();
            _inPull = false;
            _pullDone.notify_all();
            if (_core->state.load() == AudioDeviceState::Created)
                return;
            if (!Started())
                continue;  // stopped meanwhile: the block is dropped
            if (!full)
                _core->state = AudioDeviceState::Draining;
            pending = core.ctx.periodFrames;
            ptr = buffer.data();
        }

        bool waited = false;
        if (core.waitForPoll) {
            const bool drainPause = pending == 0 && _core->state.load() == AudioDeviceState::Draining;
            lock.unlock();
            if (drainPause)
                SleepMicrosec(1000);
            core.Poll();
            lock.lock();
            waited = true;
            if (_core->state.load() == AudioDeviceState::Created)
                return;
            if (!Started())
                continue;
            const bool drainEnding = pending == 0 && _core->state.load() == AudioDeviceState::Draining;
            const auto outcome = core.CheckEvents(POLLOUT, drainEnding);
            if (outcome == AlsaStreamCore::PollOutcome::XrunAtDrainEnd) {
                _EndDrain();
                continue;
            }
            if (outcome == AlsaStreamCore::PollOutcome::Failed) {
                pauseUnlocked();
                continue;
            }
            if (outcome == AlsaStreamCore::PollOutcome::NotReady)
                continue;
        }

        if (_core->state.load() == AudioDeviceState::Draining && pending == 0) {
            // The drain is over when the PCM ran dry (XRUN), played out all it held, or is no
            // longer running at all (a recovery prepared it: nothing is left to play).
            const snd_pcm_sframes_t avail = snd_pcm_avail(core.ctx.pcm);
            const snd_pcm_state_t pcmState = snd_pcm_state(core.ctx.pcm);
            if (avail == -EPIPE || (avail >= 0 && uint64_t(avail) >= core.ctx.bufferFrames) ||
                (pcmState != SND_PCM_STATE_RUNNING && pcmState != SND_PCM_STATE_DRAINING)) {
                _EndDrain();
                continue;
            }
            if (pcmState == SND_PCM_STATE_RUNNING)
                core.waitForPoll = true;
            if (!waited)
                pauseUnlocked();
            continue;
        }

        const snd_pcm_sframes_t n = snd_pcm_writei(core.ctx.pcm, ptr, pending);
        if (n == -EAGAIN) {
            // No room yet: wait for it rather than recovering a healthy stream.
            // A poll that reported readiness without data must not make the worker spin.
            core.waitForPoll = true;
            pauseUnlocked();
        } else if (n < 0) {
            core.Recover(int(n));
            if (!waited)
                pauseUnlocked();
        } else {
            if (snd_pcm_state(core.ctx.pcm) == SND_PCM_STATE_RUNNING)
                core.waitForPoll = true;
            _playbackPosition.fetch_add(uint64_t(n), std::memory_order_relaxed);
            pending -= uint64_t(n);
            ptr += uint64_t(n) * core.frameBytes;
            // A Stop or Deinit ends the wait at once.
            const std::chrono::nanoseconds pace = core.PaceAfterTransfer(uint64_t(n));
            if (pace.count() > 0)
                _core->stateChanged.wait_for(lock, pace);
        }
    }
}

}  // namespace media
