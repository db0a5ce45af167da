/*
 * Keeps a table of virtual devices and the set of those attached, and carries one period of
 * interleaved float audio per cycle between them and the physical block. Control calls change the
 * set and tell the driver when the state derived from it changes. A transfer snapshots the set,
 * then calls the devices one after another through a single shared work block. InitDevice must
 * come first for a device, since it reserves room for both.
 */
#include "audiodevs/routers/audio-router.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include "audiodevs/routers/audio-routing-device.h"
#include "debuglog/RtLog.h"

namespace media {
namespace audio_router_impl {

// A negative result means the text did not fit the buffer, and the bare prefix is used instead.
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

namespace audio_router_impl {

// Width entries of the map whose source and destination channels both run on by one (a stereo
// device's two entries, a bypass device's N), mixed in one pass over the frames. Each lane adds
// its own product exactly as the scalar statement does (no fused multiply-add on this target).
template <unsigned Width>
void MixRun(float* __restrict dst, size_t dstStride, const float* __restrict src, size_t srcStride, size_t frames,
            const AudioRoutingPair* run) {
#if defined(__SSE2__)
    // MapFits has checked the run, so the four floats stay inside the frame; the loads are
    // unaligned because a run may start at any channel.
    if constexpr (Width == 4) {
        const __m128 mult = _mm_setr_ps(run[0].Mult, run[1].Mult, run[2].Mult, run[3].Mult);
        for (size_t f = 0; f < frames; ++f) {
            float* d = dst + f * dstStride;
            const __m128 sum = _mm_add_ps(_mm_loadu_ps(d), _mm_mul_ps(_mm_loadu_ps(src + f * srcStride), mult));
            _mm_storeu_ps(d, sum);
        }
        return;
    } else if constexpr (Width == 2) {
        // Two frames per step, one vector: a stereo source (the usual case) is one load.
        const __m128 mult = _mm_setr_ps(run[0].Mult, run[1].Mult, run[0].Mult, run[1].Mult);
        // Zeroes the high half, which the second frame then fills; for a last odd frame the zero
        // half is computed but not stored.
        auto loadPair = [](const float* p) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)); };
        size_t f = 0;
        for (; f + 2 <= frames; f += 2) {
            // With eight output channels and a run starting at channel 2, frame 0 covers floats 2
            // and 3 of the block and frame 1 covers floats 10 and 11; the channels between are not
            // touched.
            float* d0 = dst + f * dstStride;
            float* d1 = d0 + dstStride;
            const float* s0 = src + f * srcStride;
            const __m128 in = srcStride == 2 ? _mm_loadu_ps(s0)
                                             : _mm_loadh_pi(loadPair(s0), reinterpret_cast<const __m64*>(s0 + srcStride));
            const __m128 out = _mm_loadh_pi(loadPair(d0), reinterpret_cast<const __m64*>(d1));
            const __m128 sum = _mm_add_ps(out, _mm_mul_ps(in, mult));
            _mm_storel_pi(reinterpret_cast<__m64*>(d0), sum);
            _mm_storeh_pi(reinterpret_cast<__m64*>(d1), sum);
        }
        if (f < frames) {
            float* d = dst + f * dstStride;
            const __m128 sum = _mm_add_ps(loadPair(d), _mm_mul_ps(loadPair(src + f * srcStride), mult));
            _mm_storel_pi(reinterpret_cast<__m64*>(d), sum);
        }
        return;
    }
#endif
    for (unsigned k = 0; k < Width; ++k) {
        float* d = dst + k;
        const float* s = src + k;
        const float mult = run[k].Mult;
        for (size_t f = 0; f < frames; ++f)
            d[f * dstStride] += s[f * srcStride] * mult;
    }
}

// How many entries from `first` on continue its channels one by one, at most `limit`.
size_t RunLength(const AudioRoutingPair* first, size_t limit) {
    size_t n = 1;
    while (n < limit && first[n].SrcChannel == first[0].SrcChannel + n && first[n].DstChannel == first[0].DstChannel + n)
        ++n;
    return n;
}

}  // namespace audio_router_impl

void MixBuffer(float* dst, unsigned dstCh, const float* src, unsigned srcCh, SampleCounter frames,
               const std::vector<AudioRoutingPair>& map) {
    using namespace audio_router_impl;
    // These tests precede the first write, so a refused map leaves dst as it was. A negative count
    // must stop here because it is cast to size_t below.
    if (map.empty() || !MapFits(map, dstCh, srcCh) || frames.value <= 0)
        return;
    // The block is walked once per run of entries rather than once per frame over the whole
    // map: every destination sample still receives its terms in map order (the entries of a run
    // feed distinct channels), so the sums are those of a frame-by-frame walk bit for bit. The
    // destination and source blocks never overlap.
    const auto dstStride = static_cast<size_t>(dstCh);
    const auto srcStride = static_cast<size_t>(srcCh);
    const auto n = static_cast<size_t>(frames.value);
    const AudioRoutingPair* pairs = map.data();
    for (size_t i = 0; i < map.size();) {
        const AudioRoutingPair* run = pairs + i;
        float* d = dst + run->DstChannel;
        const float* s = src + run->SrcChannel;
        const size_t length = RunLength(run, std::min<size_t>(4, map.size() - i));
        if (length == 4)
            MixRun<4>(d, dstStride, s, srcStride, n, run);
        else if (length >= 2)
            MixRun<2>(d, dstStride, s, srcStride, n, run);
        else
            MixRun<1>(d, dstStride, s, srcStride, n, run);
        // There is no mix for three, so such a run is mixed as two and its last entry starts the
        // next run: a seven-channel bypass map goes as 4, 2 and 1.
        i += length == 3 ? 2 : length;
    }
}

// A later entry replaces an earlier one of the same name, so a configured device can override a
// generated one. Generated maps lead from device to router channels for playback and the other way
// for capture.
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
        // Pairs do not overlap and names count from one: four channels give stereo(01:02) and
        // stereo(03:04), and a fifth channel would be left without a pair.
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

// One started device is enough for Started; attached devices of which none is started give
// Initialized. The caller must hold _DataMutex, which GetState takes for outside callers.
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

// Attaching a device twice succeeds and changes nothing. The driver is asked only when the state
// leaves Created, that is for the first device.
template <class Device>
ErrInfo AudioRouter<Device>::InitDevice(Device& device) {
    std::lock_guard<std::mutex> control(_ControlMutex);
    {
        std::unique_lock<std::mutex> data(_DataMutex);
        const AudioDeviceState before = _GetState();
        if (_RoutedDevices.count(&device) != 0)
            return ErrInfo(ERR_LOCATION);
        // Must precede the changes below: a running transfer iterates _Transfer and holds a
        // pointer into _Scratch, and both may reallocate here.
        _WaitForNoTransfer(data);
        const auto added = _RoutedDevices.emplace(&device, Routed{false, device.GetRoutingInfo()}).first;
        // Everything the device thread needs is made here, so it allocates nothing.
        _Transfer.reserve(_RoutedDevices.size());
        const size_t floats = size_t(_Info.PeriodSizeSamples) * added->second.Info.NumChannels;
        if (_Scratch.size() < floats)
            _Scratch.resize(floats);
        if (before != AudioDeviceState::Created)
            return ErrInfo(ERR_LOCATION);
    }
    ErrInfo ei = _StateCallback ? _StateCallback(AudioDeviceState::Initialized) : ErrInfo(ERR_LOCATION);
    // The set was empty before this call and the control lock has kept other calls out since, so
    // clearing it removes just this device. The wait is repeated because a transfer may have begun
    // during the callback.
    if (!ei) {
        std::unique_lock<std::mutex> data(_DataMutex);
        _WaitForNoTransfer(data);
        _RoutedDevices.clear();
    }
    return ei;
}

// Marks the device before asking the driver, so the router already reads as Started during the
// callback. A refusal takes the mark back, and a later start asks again.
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

// Does not wait for a transfer, so the device's callback may still be finishing when this returns;
// DeinitDevice is the call that waits. With two devices started, the first stop leaves the state
// Started and the driver is not called.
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
        std::unique_lock<std::mutex> data(_DataMutex);
        // The iterator survives the wait below, which releases the data lock, because the control
        // lock keeps other calls from erasing entries.
        const auto it = _RoutedDevices.find(&device);
        if (it == _RoutedDevices.end())
            return;
        // The device may be destroyed once this returns: a transfer in flight must be done with it.
        _WaitForNoTransfer(data);
        before = _GetState();
        _RoutedDevices.erase(it);
        after = _GetState();
    }
    if (before != after && _StateCallback)
        _StateCallback(after).Silent();
}

// Returns null instead of growing the block, and the transfer loops then skip the device.
template <class Device>
float* AudioRouter<Device>::_ScratchFor(size_t floats) {
    return _Scratch.size() < floats ? nullptr : _Scratch.data();
}

// The timeout merely logs; the wait goes on until the flag clears. Called from inside a transfer's
// own callback it would wait for itself and never end.
template <class Device>
void AudioRouter<Device>::_WaitForNoTransfer(std::unique_lock<std::mutex>& data) {
    // A transfer is one period of the routed devices' sources, which answer within it.
    while (!_TransferDone.wait_for(data, std::chrono::seconds(1), [this] { return !_Transferring; }))
        rtlog::Write(1, "AudioRouter: a control call waits for a period transfer that takes over a second");
}

// Clearing keeps the reserved capacity, so filling the list does not allocate. Devices go in
// whether started or not; a stopped one answers with no data. The Routed pointers stay valid
// because map nodes do not move and erasing waits for the transfer to end.
template <class Device>
void AudioRouter<Device>::_BeginTransfer() {
    std::lock_guard<std::mutex> data(_DataMutex);
    _Transfer.clear();
    for (auto& [device, routed] : _RoutedDevices)
        if (_Transfer.size() < _Transfer.capacity())
            _Transfer.emplace_back(device, &routed);
    _Transferring = true;
}

template <class Device>
void AudioRouter<Device>::_EndTransfer() {
    {
        std::lock_guard<std::mutex> data(_DataMutex);
        _Transferring = false;
    }
    _TransferDone.notify_all();
}

bool AudioPlaybackRouter::GetPlaybackData(float* out, SampleCounter frames) {
    if (frames.value != static_cast<int64_t>(_Info.PeriodSizeSamples))
        return false;
    _BeginTransfer();
    bool delivered = false;
    // Runs without the lock, so it reads Info, which is fixed once the device is attached, and not
    // Started, which a control call may be changing.
    for (const auto& [device, routed] : _Transfer) {
        const uint32_t channels = routed->Info.NumChannels;
        float* block = _ScratchFor(static_cast<size_t>(frames.value) * channels);
        if (!block)
            continue;
        const SampleCounter n = device->GetMediaData(block, frames);
        // A short block contributes just its first n frames: with 300 of 480, the last 180 frames
        // of out get nothing from this device, and stale samples in the work block are not read.
        if (n.value > 0) {
            MixBuffer(out, _Info.NumChannels, block, channels, std::min(n.value, frames.value), routed->Info.RoutingMap);
            delivered = true;
        }
    }
    _EndTransfer();
    return delivered;
}

bool AudioCaptureRouter::PutCaptureData(const float* in, SampleCounter frames) {
    if (frames.value != static_cast<int64_t>(_Info.PeriodSizeSamples))
        return false;
    _BeginTransfer();
    bool taken = false;
    for (const auto& [device, routed] : _Transfer) {
        const size_t floats = static_cast<size_t>(frames.value) * routed->Info.NumChannels;
        float* block = _ScratchFor(floats);
        if (!block)
            continue;
        // MixBuffer adds to what is there, and the block may hold the previous device's samples.
        // Channels that no map entry feeds stay silent.
        std::fill(block, block + floats, 0.0f);
        MixBuffer(block, routed->Info.NumChannels, in, _Info.NumChannels, frames, routed->Info.RoutingMap);
        // The call stands before the || so that an earlier success does not keep later devices
        // from getting their block.
        taken = device->PutMediaData(block, frames) || taken;
    }
    _EndTransfer();
    return taken;
}

// The template bodies are in this file and the header declares these two extern, so the code other
// files link to is generated here.
template class AudioRouter<AudioPlaybackRoutingDevice>;
template class AudioRouter<AudioCaptureRoutingDevice>;

}  // namespace media
