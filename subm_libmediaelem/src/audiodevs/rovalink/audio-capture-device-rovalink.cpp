/*
 * Converts the channels received in one cycle into a single buffer and delivers it to one user
 * callback. The base class allocates the buffer and the pointer list when it starts and drops them
 * when it stops, under the same device mutex that _RtpCycle runs under, so no lock is taken here.
 */
#include "audiodevs/rovalink/audio-capture-device-rovalink.h"

#include "audio-format.h"

namespace media {

AudioCaptureDeviceRovalink::AudioCaptureDeviceRovalink(IAudioSystemInternal& audioSystem)
    : AudioDeviceRovalinkDirectionOf(audioSystem, RovalinkDirection::Capture) {}

AudioCaptureDeviceRovalink::~AudioCaptureDeviceRovalink() {
    _DetachOnDestruction();
}

void AudioCaptureDeviceRovalink::_AllocateCycleBuffers(SampleCounter n) {
    _captureBuffer =
        AudioBuffer::Allocate(AudioFormat(_startInfo.codecType, _startInfo.sampleFrequency, _startInfo.numChans), n);
    _channelPtrs.assign(_startInfo.numChans, nullptr);
}

void AudioCaptureDeviceRovalink::_ReleaseCycleBuffers(AudioDeviceRovalink&) {
    _captureBuffer.reset();
    _channelPtrs.clear();
}

void AudioCaptureDeviceRovalink::_RtpCycle(const std::vector<float*>& received, std::vector<float*>&,
                                          unsigned long samples) {
    if (_state.load(std::memory_order_relaxed) != AudioDeviceState::Started || (!_bufferCallback && !_dataCallback) ||
        !_captureBuffer)
        return;
    // The k-th set bit of the mask becomes the buffer's k-th channel.
    uint32_t mask = _startInfo.chanMask;
    // Mask 1010 in binary puts received[1] in slot 0 and received[3] in slot 1.
    size_t k = 0;
    for (size_t i = 0; i < received.size() && mask != 0 && k < _channelPtrs.size(); ++i, mask >>= 1)
        if ((mask & 1u) != 0)
            _channelPtrs[k++] = received[i];
    // With fewer received channels than the format needs, the cycle is dropped and the position
    // stands still.
    if (k < _channelPtrs.size())
        return;
    AudioBuffer& b = *_captureBuffer;
    // A callback may have resized the buffer: every delivery is exactly one cycle.
    const int64_t cycle = int64_t(samples);
    if (b.GetNumPcmSamples().value != cycle)
        b.SetPcmSampleSize(cycle, false);
    b.GatherAudioToBuffer(0, _channelPtrs.data(), 32, true, 0, cycle);
    const uint64_t position = _position.load(std::memory_order_relaxed);
    // The buffer callback wins if both are set. It sees the position of the cycle's first sample,
    // as the counter advances afterwards.
    if (_bufferCallback) {
        b.SetAudioPositionCounter(int64_t(position));
        _bufferCallback(_captureBuffer);
    } else {
        _dataCallback(b.GetMemoryPtr(), b.GetDataSize());
    }
    _position.store(position + samples, std::memory_order_relaxed);
}

}  // namespace media
