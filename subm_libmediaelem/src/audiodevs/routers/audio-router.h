#pragma once
// A router sits between one physical device of a routing driver and the routing devices that
// the driver offers in its place. It builds the table of those devices once (bypass, stereo
// pairs, mono channels, then the configured ones), keeps the set of routing devices initialized
// on it, reports changes of that set's state to the driver, and once per audio cycle mixes the
// routed playback devices into the physical block or spreads the physical block over the routed
// capture devices.
//
// Control calls (InitDevice ... StopDevice) take the control lock, then the data lock; the audio
// path takes only the data lock. The state callback runs with the control lock held and the data
// lock released, so the driver may start or stop its physical device meanwhile.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "audio-position.h"
#include "audiodevs/audio-device-ref.h"
#include "audiodevs/audio-system-config.h"
#include "errors/ErrInfo.h"

namespace media {

class AudioPlaybackRoutingDevice;
class AudioCaptureRoutingDevice;

// dst[f * dstCh + pair.DstChannel] += src[f * srcCh + pair.SrcChannel] * pair.Mult for every frame
// and pair, unclipped. One pair out of range voids the whole map.
void MixBuffer(float* dst, unsigned dstCh, const float* src, unsigned srcCh, SampleCounter frames,
               const std::vector<AudioRoutingPair>& map);

template <class Device>
class AudioRouter {
public:
    using StateCallback = std::function<ErrInfo(AudioDeviceState)>;

    AudioRouter(std::wstring_view name, const AudioRouterInfo& info, const AudioRoutingDevicesInfo& devices);
    AudioRouter(const AudioRouter&) = delete;
    AudioRouter& operator=(const AudioRouter&) = delete;

    // Every device of the table in name order, with driver type Router.
    void EnumerateDevices(const std::function<void(const AudioDeviceRef&)>& fn) const;
    const AudioRouterInfo& GetInfo() const { return _Info; }
    const std::wstring& GetName() const { return _Name; }
    AudioDeviceState GetState();
    // Set before any routing device exists.
    void SetStateCallback(StateCallback callback) { _StateCallback = std::move(callback); }
    // "Device not found" for a name not in the table; out is then unchanged.
    ErrInfo GetRoutingDeviceInfo(std::wstring_view name, AudioRoutingDeviceInfo& out) const;

    ErrInfo InitDevice(Device& device);
    void DeinitDevice(Device& device);
    ErrInfo StartDevice(Device& device);
    void StopDevice(Device& device);

protected:
    struct Routed {
        bool Started = false;
        AudioRoutingDeviceInfo Info;
    };
    AudioDeviceState _GetState() const;
    // Room for `floats` in the work block; sized by InitDevice, so the device thread never grows it.
    float* _ScratchFor(size_t floats);
    // Under `_DataMutex`: waits until no period is being passed on, so that the routed devices
    // and the work block may change.
    void _WaitForNoTransfer(std::unique_lock<std::mutex>& data);
    // Device thread: copies the routed devices under the lock and marks a transfer in flight;
    // the devices are then called without the lock, so a slow one holds no control call.
    void _BeginTransfer();
    void _EndTransfer();

    std::map<std::wstring, AudioRoutingDeviceInfo> _DeviceInfos;
    std::mutex _DataMutex;
    std::mutex _ControlMutex;
    std::wstring _Name;
    AudioRouterInfo _Info;
    std::map<Device*, Routed> _RoutedDevices;
    StateCallback _StateCallback;
    std::vector<float> _Scratch;
    // The devices of the transfer in flight; room reserved by InitDevice.
    std::vector<std::pair<Device*, const Routed*>> _Transfer;
    bool _Transferring = false;
    std::condition_variable _TransferDone;
};

class AudioPlaybackRouter final : public AudioRouter<AudioPlaybackRoutingDevice> {
public:
    using AudioRouter::AudioRouter;
    // Adds every routed device's audio into out (N channels, cleared by the caller). False for
    // a block of another length than the period, or when no device delivered.
    bool GetPlaybackData(float* out, SampleCounter frames);
};

class AudioCaptureRouter final : public AudioRouter<AudioCaptureRoutingDevice> {
public:
    using AudioRouter::AudioRouter;
    // Hands every routed device its channels of in; true when some device took its block.
    bool PutCaptureData(const float* in, SampleCounter frames);
};

extern template class AudioRouter<AudioPlaybackRoutingDevice>;
extern template class AudioRouter<AudioCaptureRoutingDevice>;

}  // namespace media
