#pragma once

// The sound-card output: plays one ALSA PCM from a worker thread that pulls one block of
// interleaved PCM at a time from the source callback. When ExactPeriodSize is set and ALSA
// granted another period than requested, a partitioner lets the source keep its own block size.
// Underruns and suspends are recovered by the worker, counted, and reported once a minute.
// Only a short block (a source that has ended) drains the device; the source callback runs
// without the device's lock, so control calls never wait on the source.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"

namespace media {

class AlsaStreamCore;

class AudioPlaybackDeviceAlsa final : public IAudioPlaybackDevice {
public:
    AudioPlaybackDeviceAlsa();
    ~AudioPlaybackDeviceAlsa() override;
    AudioPlaybackDeviceAlsa(const AudioPlaybackDeviceAlsa&) = delete;
    AudioPlaybackDeviceAlsa& operator=(const AudioPlaybackDeviceAlsa&) = delete;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override;
    void Deinit() override;
    ErrInfo Start() override;
    void Stop() override;
    bool Started() const override;
    AudioDeviceState GetState() const override;
    // The block size the source sees: the requested period while the partitioner re-cuts.
    uint32_t GetActualPeriodSizeSamples() const override;
    uint32_t GetSampleFrequency() const override;
    void SetPlaybackBufferCallback(const AudioDeviceBufferCallback& callback) override { _bufferCallback = callback; }
    void SetPlaybackDataCallback(const AudioPlaybackDataCallback& callback) override { _dataCallback = callback; }
    void SetPlaybackCompleteCallback(const AudioPlaybackCompleteCallback& callback) override {
        _completeCallback = callback;
    }
    // This device reports no state changes through a callback.
    void SetPlaybackStateCallback(const AudioDeviceStateCallback&) override {}
    uint64_t GetPlaybackPosition() const override { return _playbackPosition.load(std::memory_order_relaxed); }

private:
    void _ProcThread();
    // One period from the source, directly or through the partitioner; false for a short one.
    bool _PullBlock(uint8_t* period);
    void _SetUpPartitioner();
    bool _RecvDirectly(uint8_t* data, uint64_t n);
    bool _RecvViaPartitioner(uint8_t* dst, uint64_t n);
    uint64_t _InvokeUserCallBack(uint8_t* data, uint64_t n);
    void _ResetPartitioner();
    void _EndDrain();

    std::unique_ptr<AlsaStreamCore> _core;
    // The worker lets go of the device's mutex while it pulls the source, and Stop waits
    // (bounded) on `_pullDone` for a pull in flight before it touches what that pull uses.
    std::condition_variable _pullDone;
    bool _inPull = false;
    std::atomic<uint64_t> _playbackPosition{0};
    AudioBufferPtr _audioBuffer;
    AudioDeviceBufferCallback _bufferCallback;
    AudioPlaybackDataCallback _dataCallback;
    AudioPlaybackCompleteCallback _completeCallback;
    bool (AudioPlaybackDeviceAlsa::*_recvBlock)(uint8_t*, uint64_t) = &AudioPlaybackDeviceAlsa::_RecvDirectly;
    bool _partitionerOn = false;
    std::vector<uint8_t> _block;
    uint64_t _blockBytes = 0;
    uint64_t _blockRemaining = 0;
    uint64_t _blockDelivered = 0;  // bytes the last refill delivered
};

}  // namespace media
