#pragma once
// One physical ("target") device split into the routing devices of its two routers. The driver
// is never opened directly: it follows its routers' state, opening the target with the first
// initialized routing device, starting it with the first started one, stopping it when none is
// started and closing it when none is left. Each target period passes through the driver: the
// playback routing devices are mixed into it, and the mix (playback target) or the target's
// input (capture target) goes to the capture routing devices.
//
// DeviceType Undefined makes a loopback without a target, paced by a sync manager of its own.
// I2s8x32Mode sends each router frame as four target frames of N / 4 32-bit words, each word a
// 24-bit sample with its channel's tag in the low byte.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include "audiodevs/audio-system-config.h"
#include "audiodevs/routers/audio-router.h"
#include "network/ISyncManager.h"

namespace media {

class IAudioSystemInternal;
class IAudioDevice;
class IAudioPlaybackDevice;
class IAudioCaptureDevice;

// I2S 8x32 words: `samples` floats (channels a power of two) into tagged words, and words back
// into frames x channels floats; a word naming no channel leaves its slot as it was.
void EncodeI2s8x32(const float* in, uint32_t* out, size_t samples, uint32_t channels);
void DecodeI2s8x32(const int32_t* in, float* out, size_t frames, uint32_t channels);

class AudioRoutingDriver final : public Network::ISyncTarget {
public:
    // The system creates the target device; it outlives the driver.
    AudioRoutingDriver(const AudioRoutingDriverInfo& info, IAudioSystemInternal& system);
    AudioRoutingDriver(const AudioRoutingDriver&) = delete;
    AudioRoutingDriver& operator=(const AudioRoutingDriver&) = delete;
    ~AudioRoutingDriver() override;

    AudioPlaybackRouter& GetPlaybackRouter() { return _PlaybackRouter; }
    AudioCaptureRouter& GetCaptureRouter() { return _CaptureRouter; }
    const AudioRoutingDriverInfo& GetInfo() const { return _Info; }
    AudioDeviceState GetState() const { return _State.load(std::memory_order_acquire); }

    // A loopback tick.
    void OnSync(Network::ISyncSource* source, long time, int freq) override;

private:
    ErrInfo _OnRouterStateChanged();
    ErrInfo _Init();
    ErrInfo _Start();
    void _Stop();
    void _Deinit();
    void _ReleaseTarget();
    uint64_t _GetMediaData(uint8_t* block, uint64_t bytes);
    void _PutMediaData(const uint8_t* block, uint64_t bytes);
    float* _ScratchFor(size_t floats);

    AudioRoutingDriverInfo _Info;
    IAudioSystemInternal& _System;
    AudioPlaybackRouter _PlaybackRouter;
    AudioCaptureRouter _CaptureRouter;
    std::unique_ptr<Network::ISyncManager> _SyncManager;
    std::atomic<AudioDeviceState> _State{AudioDeviceState::Created};
    std::vector<float> _Scratch;
    IAudioDevice* _ActiveDevice = nullptr;
    std::unique_ptr<IAudioPlaybackDevice> _PlaybackDevice;
    std::unique_ptr<IAudioCaptureDevice> _CaptureDevice;
    std::mutex _Mutex;
};

}  // namespace media
