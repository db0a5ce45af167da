/*
 * Runs the life cycle of the virtual devices and moves their audio between the user's callbacks
 * and the router's work block. The state goes from Created through Initialized to Started and
 * back, and the router is called before each new state is stored. Until the state says Started,
 * GetMediaData and PutMediaData return without touching the block. Both advance a frame count that
 * _Start resets and that stamps the buffers handed to the user.
 */
#include "audiodevs/routers/audio-routing-device.h"

#include <algorithm>
#include "aligned-memory-buffer.h"
#include "audiodevs/i-audio-system.h"
#include "audiodevs/routers/audio-router.h"
#include "audiodevs/routers/audio-routing-driver.h"

namespace media {
namespace audio_routing_device_impl {

// The unnamed pointer is a tag: its type picks the playback or capture overload, and its value is
// not read.
AudioPlaybackRouter& RouterOf(AudioRoutingDriver& driver, AudioPlaybackRouter*) { return driver.GetPlaybackRouter(); }
AudioCaptureRouter& RouterOf(AudioRoutingDriver& driver, AudioCaptureRouter*) { return driver.GetCaptureRouter(); }

}  // namespace audio_routing_device_impl

template <class Router, class Device>
ErrInfo AudioRoutingDevice<Router, Device>::_Init(Device& device, const AudioDeviceInitSettings& settings) {
    ErrInfo ei(ERR_LOCATION);
    if (_State.load(std::memory_order_acquire) != AudioDeviceState::Created)
        return ei.StrError("Cannot init: state is not Created"), ei;
    // Whatever fails below leaves the device cleared for another Init.
    struct ClearUnlessInitialized {
        AudioRoutingDevice& self;
        // Runs on each return below; a state still at Created means that Init did not finish.
        ~ClearUnlessInitialized() {
            if (self._State.load(std::memory_order_acquire) == AudioDeviceState::Created)
                self._Clear();
        }
    } guard{*this};

    _Router.store(nullptr, std::memory_order_release);
    Router* router = nullptr;
    // The shared pointer ends with this statement and a plain router pointer remains, so the
    // driver must be kept alive elsewhere while the device is attached.
    if (const std::shared_ptr<AudioRoutingDriver> driver = _System.GetRoutingDriver(settings.DeviceName))
        router = &audio_routing_device_impl::RouterOf(*driver, static_cast<Router*>(nullptr));
    if (router == nullptr)
        return ei.StrError("Cannot init: Can not get audio router"), ei;
    _Router.store(router, std::memory_order_release);
    _InitSettings.DeviceName = settings.DeviceName;
    _InitSettings.Format = settings.Format;
    _InitSettings.BufferSizeSamples = settings.BufferSizeSamples;
    _InitSettings.PeriodSizeSamples = settings.PeriodSizeSamples;
    _InitSettings.ExactPeriodSize = settings.ExactPeriodSize;
    _InitSettings.RealtimeThread = settings.RealtimeThread;
    // Must come before InitDevice, which copies _RoutingInfo and sizes the work block from its
    // channel count.
    if (ErrInfo found = router->GetRoutingDeviceInfo(settings.DeviceName, _RoutingInfo); !found)
        return found;
    const AudioFormat& format = _InitSettings.Format;
    if (!format.IsPcmInterleavedAudioFormat())
        return ei.StrError("Incorrect format"), ei;
    // The router mixes interleaved floats without converting rate or layout, so the format must
    // match exactly: a stereo device refuses a mono format.
    if (format.GetNumberOfChannels() != _RoutingInfo.NumChannels)
        return ei.StrError("Incorrect number of channels"), ei;
    if (format.GetCodecType() != AudioCodecType::PCM32Float)
        return ei.StrError("Incorrect AudioCodecType"), ei;
    if (format.GetSampleFrequency() != router->GetInfo().SampleRate)
        return ei.StrError("Incorrect sample rate"), ei;
    // Comes last because the device thread may call this device from here on.
    if (ErrInfo routed = router->InitDevice(device); !routed)
        return routed;
    _State.store(AudioDeviceState::Initialized, std::memory_order_release);
    return ei;
}

template <class Router, class Device>
void AudioRoutingDevice<Router, Device>::_Clear() {
    _Router.store(nullptr, std::memory_order_release);
    _RoutingInfo = AudioRoutingDeviceInfo{};
    _InitSettings = AudioDeviceInitSettings{};
}

template <class Router, class Device>
ErrInfo AudioRoutingDevice<Router, Device>::_Start(Device& device) {
    ErrInfo ei(ERR_LOCATION);
    if (_State.load(std::memory_order_acquire) != AudioDeviceState::Initialized)
        return ei.StrError("Cannot start: state is not Initialized"), ei;
    _PositionRate = _InitSettings.Format.GetSampleFrequency();
    // Reset before the state becomes Started, so the first period counts from zero.
    _PositionFrames.store(0, std::memory_order_relaxed);
    if (ErrInfo started = _Router.load(std::memory_order_acquire)->StartDevice(device); !started)
        return started;
    _State.store(AudioDeviceState::Started, std::memory_order_release);
    return ei;
}

template <class Router, class Device>
void AudioRoutingDevice<Router, Device>::_Stop(Device& device) {
    if (_State.load(std::memory_order_acquire) != AudioDeviceState::Started)
        return;
    if (Router* router = _Router.load(std::memory_order_acquire))
        router->StopDevice(device);
    _State.store(AudioDeviceState::Initialized, std::memory_order_release);
}

// DeinitDevice waits for a transfer in flight, so _Clear cannot reset _RoutingInfo while
// GetMediaData is using it.
template <class Router, class Device>
void AudioRoutingDevice<Router, Device>::_Deinit(Device& device) {
    _Stop(device);
    if (_State.load(std::memory_order_acquire) != AudioDeviceState::Initialized)
        return;
    if (Router* router = _Router.load(std::memory_order_acquire))
        router->DeinitDevice(device);
    _State.store(AudioDeviceState::Created, std::memory_order_release);
    _Clear();
}

template <class Router, class Device>
uint32_t AudioRoutingDevice<Router, Device>::_RouterRate() const {
    const Router* router = _Router.load(std::memory_order_acquire);
    return router == nullptr ? 0 : router->GetInfo().SampleRate;
}

template <class Router, class Device>
uint32_t AudioRoutingDevice<Router, Device>::_RouterPeriod() const {
    const Router* router = _Router.load(std::memory_order_acquire);
    return router == nullptr ? 0 : router->GetInfo().PeriodSizeSamples;
}

// The memory is the router's shared work block, which the next device of the same cycle
// overwrites, so samples needed after the callback must be copied.
template <class Router, class Device>
AudioBufferPtr AudioRoutingDevice<Router, Device>::_AttachBuffer(float* block, SampleCounter frames, uint64_t bytes) {
    auto* memory = reinterpret_cast<uint8_t*>(block);
    if (!_AudioBuffer)
        _AudioBuffer = AudioBuffer::AllocateAndAttachMemory(_InitSettings.Format, memory, bytes, bytes);
    else
        _AudioBuffer->GetBufferPtr()->AttachMemoryToBuffer(memory, bytes, bytes);
    if (_AudioBuffer) {
        // The count is advanced after the callback, so the stamp is the block's first frame: with
        // full periods of 480, the third block gets 960.
        _AudioBuffer->SetAudioPosition(AudioPosition(static_cast<int64_t>(_PositionFrames.load(std::memory_order_relaxed)), _PositionRate));
    }
    (void)frames;
    return _AudioBuffer;
}

template class AudioRoutingDevice<AudioPlaybackRouter, AudioPlaybackRoutingDevice>;
template class AudioRoutingDevice<AudioCaptureRouter, AudioCaptureRoutingDevice>;

// Detaches here rather than in the base destructor, while the callbacks that a running transfer
// may use still exist.
AudioPlaybackRoutingDevice::~AudioPlaybackRoutingDevice() { _Deinit(*this); }

SampleCounter AudioPlaybackRoutingDevice::GetMediaData(float* block, SampleCounter frames) {
    if (!Started() || frames.value <= 0)
        return 0;
    const uint64_t frameBytes = uint64_t{_RoutingInfo.NumChannels} * sizeof(float);
    const uint64_t bytes = static_cast<uint64_t>(frames.value) * frameBytes;
    int64_t produced = 0;
    if (_BufferCallback) {
        if (const AudioBufferPtr buffer = _AttachBuffer(block, frames, bytes)) {
            _BufferCallback(buffer);
            // Read after the callback, so the length the user leaves in the buffer decides how
            // many frames are mixed.
            produced = buffer->GetNumPcmSamples().value;
        }
    } else if (_DataCallback && frameBytes != 0) {
        // Bytes are capped first and a partial frame is dropped: in stereo a frame is 8 bytes, so
        // 2004 bytes give 250 frames.
        produced = static_cast<int64_t>(std::min(_DataCallback(reinterpret_cast<uint8_t*>(block), bytes), bytes) / frameBytes);
    }
    // A callback reporting more than it was offered gets the offered block, no more.
    produced = std::clamp<int64_t>(produced, 0, frames.value);
    _PositionFrames.fetch_add(static_cast<uint64_t>(produced), std::memory_order_relaxed);
    return produced;
}

AudioCaptureRoutingDevice::~AudioCaptureRoutingDevice() { _Deinit(*this); }

bool AudioCaptureRoutingDevice::PutMediaData(float* block, SampleCounter frames) {
    if (frames.value <= 0 || block == nullptr || !Started())
        return false;
    const uint64_t bytes =
        static_cast<uint64_t>(frames.value) * _InitSettings.Format.GetNumberOfChannels() * sizeof(float);
    if (_BufferCallback) {
        if (const AudioBufferPtr buffer = _AttachBuffer(block, frames, bytes))
            _BufferCallback(buffer);
    } else if (_DataCallback) {
        _DataCallback(reinterpret_cast<const uint8_t*>(block), bytes);
    }
    // Advances by the whole period even if no callback is set; true means that the device was
    // started, not that the user took the data.
    _PositionFrames.fetch_add(static_cast<uint64_t>(frames.value), std::memory_order_relaxed);
    return true;
}

}  // namespace media
