#include "audiodevs/routers/audio-router.h"

#include <algorithm>
#include <cwchar>
#include "audiodevs/routers/audio-routing-device.h"

namespace media {
namespace audio_router_impl {

std::wstring FormatRouterName(const wchar_t* format, const std::wstring& prefix, unsigned a, unsigned b = 0) {
    wchar_t text[512];
    const int n = std::swprintf(text, sizeof(text) / sizeof(text[0]), format, prefix.c_str(), a, b);
    return n < 0 ? prefix : std::wstring(text, static_cast<size_t>(n));
}

template <class Device>
constexpr bool kIsPlaybackRouter = std::is_same_v<Device, AudioPlaybackRoutingDevice>;

bool MapFits(const std::vector<AudioRoutingPair>& map, unsigned dstCh, unsigned srcCh) {
    return std::all_of(map.begin(), map.end(),
                       [&](const AudioRoutingPair& p) { return p.SrcChannel < srcCh && p.DstChannel < dstCh; });
}

}  // namespace audio_router_impl

void MixBuffer(float* dst, unsigned dstCh, const float* src, unsigned srcCh, SampleCounter frames,
               const std::vector<AudioRoutingPair>& map) {
    if (map.empty() || !audio_router_impl::MapFits(map, dstCh, srcCh) || frames.value <= 0)
        return;
    const AudioRoutingPair* pairs = map.data();
    const size_t count = map.size();
    for (int64_t f = 0; f < frames.value; ++f) {
        float* d = dst + static_cast<size_t>(f) * dstCh;
        const float* s = src + static_cast<size_t>(f) * srcCh;
        for (size_t i = 0; i < count; ++i)
            d[pairs[i].DstChannel] += s[pairs[i].SrcChannel] * pairs[i].Mult;
    }
}

template <class Device>
AudioRouter<Device>::AudioRouter(std::wstring_view name, const AudioRouterInfo& info,
                                 const AudioRoutingDevicesInfo& devices)
    : _Name(name), _Info(info) {
    using audio_router_impl::FormatRouterName;
    constexpr bool playback = audio_router_impl::kIsPlaybackRouter<Device>;
    const uint32_t n = _Info.NumChannels;
    if (devices.EnableBypassDevice) {
        AudioRoutingDeviceInfo d;
        d.DeviceName = FormatRouterName(L"%ls:bypass", _Name, 0);
        d.NumChannels = n;
        for (uint32_t c = 0; c < n; ++c)
            d.RoutingMap.push_back({c, c, 1.0f});
        _DeviceInfos[d.DeviceName] = d;
    }
    if (devices.EnableStereoDevices && n != 1) {
        for (uint32_t z = 0; z + 1 < n; z += 2) {
            AudioRoutingDeviceInfo d;
            d.DeviceName = FormatRouterName(L"%ls:stereo(%02u:%02u)", _Name, z + 1, z + 2);
            d.NumChannels = 2;
            if (playback)
                d.RoutingMap = {{0, z, 1.0f}, {1, z + 1, 1.0f}};
            else
                d.RoutingMap = {{z, 0, 1.0f}, {z + 1, 1, 1.0f}};
            _DeviceInfos[d.DeviceName] = d;
        }
    }
    if (devices.EnableMonoDevices) {
        for (uint32_t z = 0; z < n; ++z) {
            AudioRoutingDeviceInfo d;
            d.DeviceName = FormatRouterName(L"%ls:mono(%02u)", _Name, z + 1);
            d.NumChannels = 1;
            d.RoutingMap = {playback ? AudioRoutingPair{0, z, 1.0f} : AudioRoutingPair{z, 0, 1.0f}};
            _DeviceInfos[d.DeviceName] = d;
        }
    }
    for (const AudioRoutingDeviceInfo& d : devices.Devices)
        _DeviceInfos[d.DeviceName] = d;
}

template <class Device>
void AudioRouter<Device>::EnumerateDevices(const std::function<void(const AudioDeviceRef&)>& fn) const {
    constexpr auto type = audio_router_impl::kIsPlaybackRouter<Device> ? AudioDeviceType::Playback
                                                                       : AudioDeviceType::Capture;
    for (const auto& [name, info] : _DeviceInfos)
        fn(AudioDeviceRef{name, type, AudioDriverType::Router});
}

template <class Device>
AudioDeviceState AudioRouter<Device>::_GetState() const {
    if (_RoutedDevices.empty())
        return AudioDeviceState::Created;
    for (const auto& [device, routed] : _RoutedDevices)
        if (routed.Started)
            return AudioDeviceState::Started;
    return AudioDeviceState::Initialized;
}

template <class Device>
AudioDeviceState AudioRouter<Device>::GetState() {
    std::lock_guard<std::mutex> lock(_DataMutex);
    return _GetState();
}

template <class Device>
ErrInfo AudioRouter<Device>::GetRoutingDeviceInfo(std::wstring_view name, AudioRoutingDeviceInfo& out) const {
    ErrInfo ei(ERR_LOCATION);
    const auto it = _DeviceInfos.find(std::wstring(name));
    if (it == _DeviceInfos.end())
        return ei.StrError("Device not found"), ei;
    out = it->second;
    return ei;
}

template <class Device>
ErrInfo AudioRouter<Device>::InitDevice(Device& device) {
    std::lock_guard<std::mutex> control(_ControlMutex);
    {
        std::lock_guard<std::mutex> data(_DataMutex);
        const AudioDeviceState before = _GetState();
        if (_RoutedDevices.count(&device) != 0)
            return ErrInfo(ERR_LOCATION);
        _RoutedDevices.emplace(&device, Routed{false, device.GetRoutingInfo()});
        if (before != AudioDeviceState::Created)
            return ErrInfo(ERR_LOCATION);
    }
    ErrInfo ei = _StateCallback ? _StateCallback(AudioDeviceState::Initialized) : ErrInfo(ERR_LOCATION);
    if (!ei) {
        std::lock_guard<std::mutex> data(_DataMutex);
        _RoutedDevices.clear();
    }
    return ei;
}

template <class Device>
ErrInfo AudioRouter<Device>::StartDevice(Device& device) {
    std::lock_guard<std::mutex> control(_ControlMutex);
    AudioDeviceState before;
    {
        std::lock_guard<std::mutex> data(_DataMutex);
        before = _GetState();
        const auto it = _RoutedDevices.find(&device);
        if (it == _RoutedDevices.end()) {
            ErrInfo ei(ERR_LOCATION);
            return ei.StrError("Device not found"), ei;
        }
        if (it->second.Started)
            return ErrInfo(ERR_LOCATION);
        it->second.Started = true;
    }
    if (before == AudioDeviceState::Started)
        return ErrInfo(ERR_LOCATION);
    ErrInfo ei = _StateCallback ? _StateCallback(AudioDeviceState::Started) : ErrInfo(ERR_LOCATION);
    if (!ei) {
        std::lock_guard<std::mutex> data(_DataMutex);
        if (const auto it = _RoutedDevices.find(&device); it != _RoutedDevices.end())
            it->second.Started = false;
    }
    return ei;
}

template <class Device>
void AudioRouter<Device>::StopDevice(Device& device) {
    std::lock_guard<std::mutex> control(_ControlMutex);
    AudioDeviceState before;
    AudioDeviceState after;
    {
        std::lock_guard<std::mutex> data(_DataMutex);
        const auto it = _RoutedDevices.find(&device);
        if (it == _RoutedDevices.end() || !it->second.Started)
            return;
        before = _GetState();
        it->second.Started = false;
        after = _GetState();
    }
    if (before != after && _StateCallback)
        _StateCallback(after).Silent();
}

template <class Device>
void AudioRouter<Device>::DeinitDevice(Device& device) {
    std::lock_guard<std::mutex> control(_ControlMutex);
    AudioDeviceState before;
    AudioDeviceState after;
    {
        std::lock_guard<std::mutex> data(_DataMutex);
        const auto it = _RoutedDevices.find(&device);
        if (it == _RoutedDevices.end())
            return;
        before = _GetState();
        _RoutedDevices.erase(it);
        after = _GetState();
    }
    if (before != after && _StateCallback)
        _StateCallback(after).Silent();
}

template <class Device>
float* AudioRouter<Device>::_ScratchFor(size_t floats) {
    if (_Scratch.size() < floats)
        _Scratch.resize(floats);
    return _Scratch.data();
}

bool AudioPlaybackRouter::GetPlaybackData(float* out, SampleCounter frames) {
    if (frames.value != static_cast<int64_t>(_Info.PeriodSizeSamples))
        return false;
    std::lock_guard<std::mutex> data(_DataMutex);
    bool delivered = false;
    for (auto& [device, routed] : _RoutedDevices) {
        const uint32_t channels = routed.Info.NumChannels;
        float* block = _ScratchFor(static_cast<size_t>(frames.value) * channels);
        const SampleCounter n = device->GetMediaData(block, frames);
        if (n.value > 0) {
            MixBuffer(out, _Info.NumChannels, block, channels, std::min(n.value, frames.value), routed.Info.RoutingMap);
            delivered = true;
        }
    }
    return delivered;
}

bool AudioCaptureRouter::PutCaptureData(const float* in, SampleCounter frames) {
    if (frames.value != static_cast<int64_t>(_Info.PeriodSizeSamples))
        return false;
    std::lock_guard<std::mutex> data(_DataMutex);
    bool taken = false;
    for (auto& [device, routed] : _RoutedDevices) {
        const size_t floats = static_cast<size_t>(frames.value) * routed.Info.NumChannels;
        float* block = _ScratchFor(floats);
        std::fill(block, block + floats, 0.0f);
        MixBuffer(block, routed.Info.NumChannels, in, _Info.NumChannels, frames, routed.Info.RoutingMap);
        taken = device->PutMediaData(block, frames) || taken;
    }
    return taken;
}

template class AudioRouter<AudioPlaybackRoutingDevice>;
template class AudioRouter<AudioCaptureRoutingDevice>;

}  // namespace media
