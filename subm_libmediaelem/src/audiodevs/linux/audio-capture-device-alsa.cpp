/*
 * Records from an ALSA PCM and hands the sink blocks of interleaved audio. AlsaStreamCore runs the
 * worker loop: it reads into _period through the hooks, and _Captured passes each full period to
 * _sendBlock, which points either straight at the sink or at the partitioner. Stop reads out the
 * remainder on its caller's thread, so the sink can be called from two threads, though with the
 * device mutex held both times. A sink must therefore not call Start or Stop itself, as both take
 * that mutex.
 */
#include "audiodevs/linux/audio-capture-device-alsa.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstring>

#include "aligned-memory-buffer.h"
#include "audiodevs/linux/alsa-stream-core.h"

namespace media {

AudioCaptureDeviceAlsa::AudioCaptureDeviceAlsa()
    : _core(std::make_unique<AlsaStreamCore>(L"Capture device error statistics.\n")) {}

// The worker's hooks refer to this object, so the worker has to be joined before the members go.
AudioCaptureDeviceAlsa::~AudioCaptureDeviceAlsa() { Deinit(); }

bool AudioCaptureDeviceAlsa::Started() const {
    return _core->state.load() == AudioDeviceState::Started;
}

AudioDeviceState AudioCaptureDeviceAlsa::GetState() const {
    return _core->state.load();
}

uint32_t AudioCaptureDeviceAlsa::GetSampleFrequency() const {
    return _core->settings.Format.GetSampleFrequency();
}

// With 480 frames requested and 512 granted, this gives 480 while the partitioner is on and 512
// when ExactPeriodSize is off.
uint32_t AudioCaptureDeviceAlsa::GetActualPeriodSizeSamples() const {
    return _partitionerOn ? _core->settings.PeriodSizeSamples : uint32_t(_core->ctx.periodFrames);
}

// Open runs the first lambda before it starts the worker with the second, so the worker finds its
// buffers already sized.
ErrInfo AudioCaptureDeviceAlsa::Init(const AudioDeviceInitSettings& settings) {
    return _core->Open(settings, true, [this] { _SetUpBuffers(); }, [this] { _ProcThread(); });
}

void AudioCaptureDeviceAlsa::_SetUpBuffers() {
    if (_core->settings.ExactPeriodSize && _core->ctx.periodFrames != _core->settings.PeriodSizeSamples) {
        _partitionerOn = true;
        // At 480 frames of 4 bytes a block holds 1920 bytes, whatever period ALSA granted.
        _blockBytes = uint64_t(_core->settings.PeriodSizeSamples) * _core->frameBytes;
        _block.assign(_blockBytes, 0);
        _blockFill = 0;
        _sendBlock = &AudioCaptureDeviceAlsa::_SendViaPartitioner;
    } else {
        _ResetPartitioner();
    }
    _period.assign(_core->periodBytes, 0);
    // Zero frames to read makes the worker's first transfer ask for nothing; _Captured(0) then
    // sends the zeroed period and sets _toRead to a full one.
    _toRead = 0;
    _readOffset = 0;
}

void AudioCaptureDeviceAlsa::_ResetPartitioner() {
    _partitionerOn = false;
    _block.clear();
    _blockBytes = 0;
    _blockFill = 0;
    _sendBlock = &AudioCaptureDeviceAlsa::_SendDirectly;
}

ErrInfo AudioCaptureDeviceAlsa::Start() {
    ErrInfo ei(ERR_LOCATION);
    const std::wstring& name = _core->settings.DeviceName;
    if (_core->state.load() != AudioDeviceState::Initialized)
        return ei.StrError(L"Cannot start: not initialized. Capture device name: " + name), ei;
    if (!_dataCallback && !_bufferCallback)
        return ei.StrError(L"Cannot start: sink callback not set. Capture device name: " + name), ei;
    if (!IsPcmInterleavedAudioType(_core->settings.Format.GetCodecType()))
        return ei.StrError(L"Cannot start: wrong audio format. Capture device name: " + name), ei;
    if (_bufferCallback)
        _audioBuffer = AudioBuffer::Allocate(_core->settings.Format);
    // Reset while the worker still sleeps, so no frame of the new recording is counted before it.
    _recordPosition = 0;
    {
        std::lock_guard<std::mutex> lock(_core->deviceMutex);
        _core->RestartPace();
        // Set ahead of the PCM calls, but the worker cannot act on it until the mutex is released,
        // and a failed step below takes it back.
        _core->state = AudioDeviceState::Started;
        snd_pcm_t* pcm = _core->ctx.pcm;
        struct Step {
            int (*call)(snd_pcm_t*);
            const wchar_t* text;
        };
        // The order matters: drop discards old data and leaves the PCM in its setup state, prepare
        // makes it ready, and start sets capture running without waiting for a read.
        static const Step steps[] = {
            {snd_pcm_drop, L"Cannot start: unable to recover after failed drop. Capture device name: "},
            {snd_pcm_prepare, L"Cannot start: unable to recover after failed prepare. Capture device name: "},
            {snd_pcm_start, L"Cannot start: unable to recover after failed start. Capture device name: "},
        };
        for (const Step& step : steps) {
            const int rc = step.call(pcm);
            // A step that fails but is recovered counts as done, and the loop goes on to the next
            // one.
            if (rc < 0 && _core->Recover(rc) < 0) {
                // A device that could not start is not Started: the worker stays asleep and
                // Start may be tried again.
                _core->state = AudioDeviceState::Initialized;
                _audioBuffer.reset();
                return ei.StrError(step.text + name), ei;
            }
        }
    }
    _core->stateChanged.notify_all();
    return ei;
}

void AudioCaptureDeviceAlsa::Stop() {
    if (!Started())
        return;
    {
        std::lock_guard<std::mutex> lock(_core->deviceMutex);
        _core->state = AudioDeviceState::Initialized;
        // Must come before the drop, which throws away the frames the card still holds, and before
        // _audioBuffer is released, since _SendDirectly skips the buffer callback without it.
        _DrainCaptured();
        if (snd_pcm_state(_core->ctx.pcm) == SND_PCM_STATE_RUNNING) {
            const int rc = snd_pcm_drop(_core->ctx.pcm);
            if (rc < 0)
                _core->Recover(rc);
        }
        _audioBuffer.reset();
    }
    _core->stateChanged.notify_all();
}

void AudioCaptureDeviceAlsa::Deinit() {
    if (Started())
        Stop();
    // Shutdown joins the worker first, so nothing uses the block when it is cleared. On a device
    // that is not Initialized it returns false and the partitioner is left alone.
    if (_core->Shutdown())
        _ResetPartitioner();
}

// The buffer callback wins when both are set. The bytes lie in _period or _block, which later
// reads overwrite, so the sink must finish with them during the call.
void AudioCaptureDeviceAlsa::_SendDirectly(uint8_t* data, uint64_t n) {
    if (_bufferCallback) {
        if (!_audioBuffer || !_audioBuffer->GetBufferPtr())
            return;
        _audioBuffer->GetBufferPtr()->AttachMemoryToBuffer(data, n, n);
        _bufferCallback(_audioBuffer);
    } else if (_dataCallback) {
        _dataCallback(data, n);
    }
}

// Cuts incoming bytes into blocks of _blockBytes and keeps the rest for the next call. With
// 1920-byte blocks and 2048-byte periods, the first call sends one block and keeps 128 bytes; the
// second adds 1792 to send another and keeps 256.
void AudioCaptureDeviceAlsa::_SendViaPartitioner(uint8_t* src, uint64_t n) {
    if (n == 0)
        return;
    // A fill beyond the block would make the unsigned subtraction below wrap to a huge copy size.
    if (_blockFill > _blockBytes) {
        _blockFill = 0;
        return;
    }
    uint64_t used = 0;
    while (used < n) {
        const uint64_t take = std::min(n - used, _blockBytes - _blockFill);
        std::memcpy(_block.data() + _blockFill, src + used, take);
        _blockFill += take;
        used += take;
        if (_blockFill == _blockBytes) {
            _SendDirectly(_block.data(), _blockBytes);
            _blockFill = 0;
        }
    }
}

void AudioCaptureDeviceAlsa::_ReadAvailable() {
    AlsaStreamCore& core = *_core;
    // What the card holds now, and no more than its buffer: a PCM that always has data (a file)
    // must not keep the drain going.
    const snd_pcm_sframes_t avail = snd_pcm_avail(core.ctx.pcm);
    // An error from snd_pcm_avail is negative and counts as nothing to read.
    uint64_t left = avail > 0 ? std::min<uint64_t>(uint64_t(avail), core.ctx.bufferFrames) : 0;
    while (left > 0) {
        if (_toRead == 0) {
            _toRead = core.ctx.periodFrames;
            _readOffset = 0;
        }
        // Continues the period the worker left unfinished. With 200 frames missing and 700
        // available at a period of 512, it reads 200, sends that period, then reads 500 into the
        // next.
        const snd_pcm_sframes_t n =
            snd_pcm_readi(core.ctx.pcm, _period.data() + _readOffset, std::min<uint64_t>(_toRead, left));
        if (n <= 0)
            return;
        left -= std::min<uint64_t>(uint64_t(n), left);
        _recordPosition.fetch_add(uint64_t(n), std::memory_order_relaxed);
        _toRead -= uint64_t(n);
        _readOffset += uint64_t(n) * core.frameBytes;
        // _toRead stays 0 after the send, which tells _DrainCaptured that this period has already
        // gone out.
        if (_toRead == 0)
            (this->*_sendBlock)(_period.data(), core.periodBytes);
    }
}

// Sends in order of capture: full periods from the card, then the partly filled period, then what
// the partitioner still holds. The last blocks can thus be shorter than the usual size.
void AudioCaptureDeviceAlsa::_DrainCaptured() {
    AlsaStreamCore& core = *_core;
    const snd_pcm_state_t pcmState = snd_pcm_state(core.ctx.pcm);
    if (pcmState == SND_PCM_STATE_RUNNING || pcmState == SND_PCM_STATE_DRAINING)
        _ReadAvailable();
    // The silent period a fresh worker starts with is no captured data.
    if (_toRead != 0 && _readOffset != 0)
        (this->*_sendBlock)(_period.data(), _readOffset);
    if (_partitionerOn && _blockFill != 0 && _blockFill <= _blockBytes)
        _SendDirectly(_block.data(), _blockFill);
    _blockFill = 0;
    // A full period to read, not zero, so a later Start does not send a period of silence again.
    _toRead = core.ctx.periodFrames;
    _readOffset = 0;
}

void AudioCaptureDeviceAlsa::_Captured(uint64_t frames) {
    _recordPosition.fetch_add(frames, std::memory_order_relaxed);
    // `frames` must not exceed _toRead, or the unsigned count wraps; Transfer keeps to this by
    // asking for at most _toRead. After 300 of 512 frames, 212 remain and the offset is 1200 bytes
    // at 4 bytes a frame.
    _toRead -= frames;
    if (_toRead == 0) {
        (this->*_sendBlock)(_period.data(), _core->periodBytes);
        _toRead = _core->ctx.periodFrames;
        _readOffset = 0;
    } else {
        _readOffset += frames * _core->frameBytes;
    }
}

void AudioCaptureDeviceAlsa::_ProcThread() {
    struct CaptureHooks final : AlsaWorkerHooks {
        explicit CaptureHooks(AudioCaptureDeviceAlsa& device) : d(device), core(*device._core) {}

        bool Active() const override { return d.Started(); }
        int64_t Transfer() override {
            return snd_pcm_readi(core.ctx.pcm, d._period.data() + d._readOffset, d._toRead);
        }
        void Moved(uint64_t frames) override { d._Captured(frames); }

        AudioCaptureDeviceAlsa& d;
        AlsaStreamCore& core;
    } hooks(*this);
    _core->RunWorker(hooks, POLLIN);
}

}  // namespace media
