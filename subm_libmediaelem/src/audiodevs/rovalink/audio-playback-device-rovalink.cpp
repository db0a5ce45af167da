/*
 * Turns blocks from the user's source into the float planes the driver sends. In each cycle
 * _RtpCycle pulls one block, pads a short one with silence, converts it if needed and points the
 * send list at the planes chosen by chanMask. The buffers live from _AllocateCycleBuffers to
 * _ReleaseCycleBuffers.
 */
#include "audiodevs/rovalink/audio-playback-device-rovalink.h"

#include <algorithm>

#include "audio-format.h"

namespace media {

AudioPlaybackDeviceRovalink::AudioPlaybackDeviceRovalink(IAudioSystemInternal& audioSystem)
    : AudioDeviceRovalinkDirectionOf(audioSystem, RovalinkDirection::Playback) {}

AudioPlaybackDeviceRovalink::~AudioPlaybackDeviceRovalink() {
    // Done here because virtual calls from a base destructor no longer reach this class's
    // overrides.
    _DetachOnDestruction();
}

void AudioPlaybackDeviceRovalink::_AllocateCycleBuffers(SampleCounter n) {
    // A planar float source writes straight into _floatBuffer, so _userBuffer stays null.
    if (_startInfo.codecType != AudioCodecType::PCM32FloatP)
        _userBuffer = AudioBuffer::Allocate(AudioFormat(_startInfo.codecType, _startInfo.sampleFrequency, _startInfo.numChans), n);
    _floatBuffer = AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM32FloatP, _startInfo.sampleFrequency, _startInfo.numChans), n);
}

void AudioPlaybackDeviceRovalink::_ReleaseCycleBuffers(AudioDeviceRovalink& device) {
    // The driver may be sending the last cycle from these planes while capture keeps it running.
    device._RetirePlaybackBuffer(_floatBuffer);
    _floatBuffer.reset();
    _userBuffer.reset();
}

void AudioPlaybackDeviceRovalink::_RtpCycle(const std::vector<float*>&, std::vector<float*>& toSend,
                                           unsigned long samples) {
    // Draining cycles leave here, so a source that ran short is not asked again.
    if (_state.load(std::memory_order_relaxed) != AudioDeviceState::Started || (!_bufferCallback && !_dataCallback) ||
        !_floatBuffer)
        return;
    const AudioBufferPtr& source = _startInfo.codecType == AudioCodecType::PCM32FloatP ? _floatBuffer : _userBuffer;
    AudioBuffer& b = *source;
    const int64_t cycle = int64_t(samples);
    int64_t got = 0;
    // The buffer callback wins when both are set.
    if (_bufferCallback) {
        b.SetAudioPositionCounter(int64_t(_position.load(std::memory_order_relaxed)));
        _bufferCallback(source);
        // A source may shorten the block, never lengthen it: what lies past the cycle is dropped.
        got = std::min<int64_t>(b.GetNumPcmSamples().value, cycle);
        if (b.GetNumPcmSamples().value != cycle)
            b.SetPcmSampleSize(cycle, false);
    } else {
        const uint64_t bytes = b.GetDataSize();
        const uint32_t frameSize = b.GetAudioFormatPtr()->GetPcmFrameSize();
        // An excessive byte count is clamped and a partial frame dropped: 1003 bytes at 4 per
        // frame give 250.
        got = frameSize == 0 ? 0 : int64_t(std::min(_dataCallback(b.GetMemoryPtr(), bytes), bytes) / frameSize);
    }
    // With 100 of 128 samples, 100-127 are silenced and this cycle is still sent.
    if (got < cycle) {
        b.ClearAudioSamples(got, cycle - got);
        _state.store(AudioDeviceState::Draining);
    }
    if (source.get() == _userBuffer.get())
        _floatBuffer->CopyAudio(*_userBuffer, 0, 0, cycle);

    std::fill(toSend.begin(), toSend.end(), nullptr);
    auto* planes = reinterpret_cast<float*>(_floatBuffer->GetMemoryPtr());
    uint32_t mask = _startInfo.chanMask;
    size_t plane = 0;
    // Mask binary 1010 puts plane 0 in entry 1 and plane 1 in entry 3; the others stay null.
    for (size_t i = 0; i < toSend.size() && mask != 0; ++i, mask >>= 1)
        if ((mask & 1u) != 0)
            toSend[i] = planes + plane++ * samples;
    // Counts source samples only, not the padding.
    _position.fetch_add(uint64_t(got), std::memory_order_relaxed);
}

}  // namespace media
