/*
 * Plays audio pulled from a source callback through an ALSA PCM. The worker, looping in
 * AlsaStreamCore, pulls one period into its own buffer with the device mutex released, then writes
 * it in one or more transfers with the mutex held. A pull that comes back short is padded with
 * silence and moves the device to Draining; when the PCM has played out, _EndDrain returns it to
 * Initialized and calls the completion callback. Stop relies on _inPull and _pullDone to wait for
 * a pull in progress before it releases what the pull uses.
 */
#include "audiodevs/linux/audio-playback-device-alsa.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "aligned-memory-buffer.h"
#include "audiodevs/linux/alsa-stream-core.h"
#include "debuglog/RtLog.h"

namespace media {

namespace {
// The longest Stop waits for a pull in flight.
constexpr std::chrono::seconds kAlsaStopPullWait{2};
}  // namespace

AudioPlaybackDeviceAlsa::AudioPlaybackDeviceAlsa()
    : _core(std::make_unique<AlsaStreamCore>(L"Playback device error statistics.\n")) {}

AudioPlaybackDeviceAlsa::~AudioPlaybackDeviceAlsa() { Deinit(); }

// Draining counts as started: the worker must go on writing the last period, and Stop must still
// be able to cut a drain short.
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
    // Nothing left in the block makes the first pull ask the source for a new one.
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
        // Setup is the state a drop leaves behind, and ALSA accepts no writes in it until the PCM
        // is prepared. There is no explicit start, since ALSA starts playback itself once enough
        // has been written.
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
        // Set only after the prepare has succeeded, so a failed Start leaves the device
        // Initialized and may be repeated.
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
        // Changed before the wait, which lets go of the mutex: the worker then retakes it, clears
        // _inPull, sees the device stopped and drops its block.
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
        // The rest of the old block is forgotten, so the next Start begins with fresh data from
        // the source.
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

// Returns the bytes the source delivered, capped at `n` so that callers can subtract without
// wrapping. No usable buffer or callback gives 0, which callers treat as the end of the source.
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
    // If 1000 of 1920 bytes came, the last 920 become silence, and the false returned below starts
    // the drain.
    std::memset(data + delivered, 0, n - delivered);
    return false;
}

// Fills one ALSA period from blocks of the requested size. With 1920-byte blocks and a 2048-byte
// period, the first call uses one whole block and 128 bytes of a second; the next call starts with
// the 1792 bytes left over.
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
            // The read position counts from what was delivered, not from the block size, so a
            // short block is also read from its beginning.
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
    // The worker holds the mutex here. With the state already changed, a Stop made from the
    // completion callback returns before it would lock; a Start would try to take the mutex, so it
    // must not be called there.
    _core->state = AudioDeviceState::Initialized;
    if (_completeCallback)
        _completeCallback();
    // -EPIPE is ALSA's underrun code: the played-out PCM goes through the same recovery as after a
    // real underrun, and the code is counted in the statistics.
    _core->Recover(-EPIPE);
}

bool AudioPlaybackDeviceAlsa::_PullBlock(uint8_t* period) {
    return (this->*_recvBlock)(period, _core->periodBytes);
}

void AudioPlaybackDeviceAlsa::_ProcThread() {
    // The worker's own: the block pulled last and what of it is still to be written.
    struct PlaybackHooks final : AlsaWorkerHooks {
        explicit PlaybackHooks(AudioPlaybackDeviceAlsa& device)
            : d(device), core(*device._core), buffer(core.periodBytes, 0), ptr(buffer.data()) {}

        bool Active() const override { return d.Started(); }
        bool BeforeTransfer(std::unique_lock<std::mutex>& lock) override {
            // Pulls only when the last block is fully written; while draining, the source is not
            // asked again.
            if (pending != 0 || core.state.load() != AudioDeviceState::Started)
                return true;
            // The source is pulled without the lock: a slow one must not hold Stop or Deinit.
            d._inPull = true;
            lock.unlock();
            const bool full = d._PullBlock(buffer.data());
            // _inPull is cleared under the mutex, so Stop cannot miss the change between testing
            // it and going to sleep.
            lock.lock();
            d._inPull = false;
            d._pullDone.notify_all();
            if (!d.Started())
                return false;  // stopped meanwhile: the block is dropped
            // The padded period is still written in full: `pending` is set below, and DrainWaiting
            // stays false until it is back to 0.
            if (!full)
                core.state = AudioDeviceState::Draining;
            pending = core.ctx.periodFrames;
            ptr = buffer.data();
            return true;
        }
        bool DrainWaiting() const override {
            return pending == 0 && core.state.load() == AudioDeviceState::Draining;
        }
        void EndDrain() override { d._EndDrain(); }
        // The PCM may take fewer frames than offered. If it takes 300 of 512, Moved leaves 212
        // pending and advances `ptr` by 1200 bytes at 4 bytes a frame.
        int64_t Transfer() override { return snd_pcm_writei(core.ctx.pcm, ptr, pending); }
        void Moved(uint64_t frames) override {
            // Counts frames handed to the PCM, padding included, so it runs ahead of what has been
            // heard.
            d._playbackPosition.fetch_add(frames, std::memory_order_relaxed);
            pending -= frames;
            ptr += frames * core.frameBytes;
        }

        AudioPlaybackDeviceAlsa& d;
        AlsaStreamCore& core;
        // Must stay declared before `ptr`, which the constructor initialises from it: members are
        // initialised in order of declaration.
        std::vector<uint8_t> buffer;
        uint64_t pending = 0;
        uint8_t* ptr;
    } hooks(*this);
    _core->RunWorker(hooks, POLLOUT);
}

}  // namespace media
