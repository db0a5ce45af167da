#pragma once

// The sound-card input: records one ALSA PCM on a worker thread and hands each block of
// interleaved PCM to the sink callback. When ExactPeriodSize is set and ALSA granted another
// period than requested, a partitioner collects ALSA periods into blocks of the requested size.
// The first block after the first Start is one period of silence.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"

namespace media {

class AlsaStreamCore;

class AudioCaptureDeviceAlsa final : public IAudioCaptureDevice {
public:
    AudioCaptureDeviceAlsa();
    ~AudioCaptureDeviceAlsa() override;
    AudioCaptureDeviceAlsa(const AudioCaptureDeviceAlsa&) = delete;
    AudioCaptureDeviceAlsa& operator=(const AudioCaptureDeviceAlsa&) = delete;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override;
    void Deinit() override;
    ErrInfo Start() override;
    void Stop() override;
    bool Started() const override;
    AudioDeviceState GetState() const override;
    // The block size the sink sees: the requested period while the partitioner re-cuts.
    uint32_t GetActualPeriodSizeSamples() const override;
    uint32_t GetSampleFrequency() const override;
    void SetCapturedBufferCallback(const AudioDeviceBufferCallback& callback) override { _bufferCallback = callback; }
    void SetCapturedDataCallback(const AudioCaptureDataCallback& callback) override { _dataCallback = callback; }
    // This device reports no state changes through a callback.
    void SetCaptureStateCallback(const AudioDeviceStateCallback&) override {}
    uint64_t GetRecordPosition() const override { return _recordPosition.load(std::memory_order_relaxed); }

private:
    void _ProcThread();
    // On the worker, after frames were read into the period buffer: hands out a full period.
    void _Captured(uint64_t frames);
    // At Init, once the PCM's sizes are known: the period buffer and the partitioner.
    void _SetUpBuffers();
    void _SendDirectly(uint8_t* data, uint64_t n);
    void _SendViaPartitioner(uint8_t* src, uint64_t n);
    void _ResetPartitioner();
    // Under the lock: reads what the card holds into the period buffer, handing out full periods.
    void _ReadAvailable();
    // Under the lock, at Stop: hands out what the card captured and the device still holds,
    // partly filled period and block included, so that a recording keeps every frame.
    void _DrainCaptured();

    std::unique_ptr<AlsaStreamCore> _core;
    std::atomic<uint64_t> _recordPosition{0};
    AudioBufferPtr _audioBuffer;
    AudioDeviceBufferCallback _bufferCallback;
    AudioCaptureDataCallback _dataCallback;
    void (AudioCaptureDeviceAlsa::*_sendBlock)(uint8_t*, uint64_t) = &AudioCaptureDeviceAlsa::_SendDirectly;
    bool _partitionerOn = false;
    std::vector<uint8_t> _block;
    uint64_t _blockBytes = 0;
    uint64_t _blockFill = 0;
    // The period being read and how far: frames still to read, and the byte offset reached.
    // Under the lock; kept between Stop and Start.
    std::vector<uint8_t> _period;
    uint64_t _toRead = 0;
    uint64_t _readOffset = 0;
};

}  // namespace media
