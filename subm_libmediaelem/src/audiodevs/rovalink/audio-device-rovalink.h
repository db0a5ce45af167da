#pragma once

// One Rovalink network audio device as the audio system shares it between its two directions:
// the playback device (audio-playback-device-rovalink) and the capture device
// (audio-capture-device-rovalink) attach to one AudioDeviceRovalink, which owns the device
// driver, starts it with the first running direction and stops it with the last.
//
//     media::RovalinkDeviceInfo found = system.AcquireRovalinkDevice(name);  // shared, counted
//     std::lock_guard lock(found.Device->_GetDeviceMutex());
//     ErrInfo ei = found.Device->InitDirection(settings, *found.Info, this);  // a direction device
//     ei = found.Device->StartDirection(RovalinkDirection::Playback);
//
// Once per audio cycle the driver calls the cycle callback on the RTP reactor's thread. It never
// waits: when a life-cycle call holds deviceMutex it skips the cycle (counted), so a tear-down
// that waits for the device's acknowledgements or closes RTP sockets cannot deadlock with it or
// stall the other devices on that reactor. The direction devices keep their state and position in
// atomics, so reading them never makes a cycle skip.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "errors/ErrInfo.h"

namespace Network {
class INetManager;
}  // namespace Network

namespace Rovalink {
class IDevice;
struct DeviceInfoEx;
struct DeviceStartSettings;
}  // namespace Rovalink

namespace media {

class AudioFormat;
class AudioDeviceInitSettingsRovalink;
class AudioDeviceRovalinkDirection;
class AudioDeviceRovalink;
enum class AudioDeviceType : uint8_t;

// The two directions of a device; also the index of their tables.
enum class RovalinkDirection : uint8_t { Playback = 0, Capture = 1 };

// What names a direction in the errors and reports: the direction device's source name and texts,
// then the shared device's methods and texts.
struct RovalinkDirectionTexts {
    const char* source;
    const char* initMethod;
    const char* startMethod;
    const char* stopMethod;
    const char* deinitMethod;
    const wchar_t* pcmOnly;
    const wchar_t* cannot;
    const wchar_t* notInitialized;
    const wchar_t* channelsMismatch;
    const wchar_t* mustInitFirst;
    const wchar_t* notStarted;
    const wchar_t* openAtDestruction;
};
const RovalinkDirectionTexts& RovalinkTextsFor(RovalinkDirection direction);

// The stereo channels of the device in the direction: its outputs for playback, its inputs for
// capture.
uint32_t RovalinkStereoChannels(const Rovalink::DeviceInfoEx& info, RovalinkDirection direction);

// What an acquisition of the registry gives: both empty when it failed.
struct RovalinkDeviceInfo {
    // Members go in reverse order: the record first, then the device.
    std::shared_ptr<AudioDeviceRovalink> Device;
    std::shared_ptr<Rovalink::DeviceInfoEx> Info;
};

// A direction's requested format and the device channels it uses.
struct AudioDeviceRovalinkStartInfo {
    uint32_t sampleFrequency = 0;
    AudioCodecType codecType = AudioCodecType(0);
    uint32_t numChans = 0;
    // Bit i: the direction uses device channel i; the k-th set bit from the bottom carries the
    // direction's k-th channel. 0: no usable mapping.
    uint32_t chanMask = 0;

    // Fills chanMask from the ranges ((first, last) device channels, both included; empty: the
    // first numChans channels); true when exactly numChans channels are named, all on the device.
    bool MakeMaskCheckNumChans(uint32_t deviceChans, const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
};

// The driver's lock position and receive window, in packets of one cycle, for a period and a
// buffer in samples: at least 2, and a window of at least two packets more.
struct RovalinkRtpWindow {
    uint32_t lockPos = 0;
    uint32_t bufPackets = 0;
};
RovalinkRtpWindow RovalinkRtpWindowFor(uint32_t periodSamples, uint32_t bufferSamples, uint32_t cycleSamples);

class AudioDeviceRovalink {
public:
    AudioDeviceRovalink(const std::shared_ptr<Network::INetManager>& jsonNetManager,
                        const std::shared_ptr<Network::INetManager>& rtpNetManager);
    virtual ~AudioDeviceRovalink();
    AudioDeviceRovalink(const AudioDeviceRovalink&) = delete;
    AudioDeviceRovalink& operator=(const AudioDeviceRovalink&) = delete;

    // The caller holds deviceMutex for all four. The direction device attaches itself (in its
    // own direction); the driver starts with the first running direction and stops with the last.
    ErrInfo InitDirection(const AudioDeviceInitSettingsRovalink& settings, const Rovalink::DeviceInfoEx& info,
                          AudioDeviceRovalinkDirection* device);
    ErrInfo StartDirection(RovalinkDirection direction);
    void StopDirection(RovalinkDirection direction);
    // After the direction was stopped; detaches it, and tears the driver down when the other
    // direction is not initialised.
    void DeinitDirection(RovalinkDirection direction);

    // Figures of the running driver (0 without one); read without deviceMutex.
    uint32_t GetSampleFrequency() const { return _sampleFrequency.load(); }
    uint32_t GetActualPeriodSizeSamples() const { return _cycleSamples.load(); }
    uint32_t _GetSampleFrequency() const { return _sampleFrequency.load(); }
    uint32_t _GetActualPeriodSizeSamples() const { return _cycleSamples.load(); }
    // Mono channels of the device in the direction.
    uint32_t _GetNumChans(RovalinkDirection direction) const { return _numChans[size_t(direction)].load(); }
    std::mutex& _GetDeviceMutex() { return _deviceMutex; }
    // Cycles that found deviceMutex held by a life-cycle call and were left out.
    uint64_t GetSkippedCycles() const { return _skippedCycles.load(); }
    // The driver's start settings as the next Start will give them (for tests).
    const Rovalink::DeviceStartSettings& _GetStartSettings() const { return *_startSettings; }
    // The control port and RTP base port of the running driver; 0 without one.
    uint16_t _GetHostPort() const { return _hostPort; }

    // The caller holds deviceMutex. Playback planes the driver may still be sending from (its
    // send follows the cycle callback, outside the mutex): freed once a later cycle has begun, as
    // the cycles of one device run one after another on its reactor thread, or once the driver
    // has stopped.
    void _RetirePlaybackBuffer(AudioBufferPtr buffer);

    // Index of the first format the direction can take: PCM, at most twice the device's outputs
    // (inputs) in channels, the device's rate or any rate where it is 0. 0xFFFFFFFF: none.
    static uint32_t GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                               const Rovalink::DeviceInfoEx& info, AudioDeviceType type);

    // The cycle callback: received channels, the driver's send list, samples of the cycle.
    void _RtpCallbackForLibCommon(const std::vector<float*>& received, std::vector<float*>& toSend,
                                  unsigned long samples);

private:
    ErrInfo _InitDevice(const AudioDeviceInitSettingsRovalink& settings, const Rovalink::DeviceInfoEx& info);
    void _DeinitDevice();
    void _FreeRetiredBuffers();

    std::shared_ptr<Network::INetManager> _jsonNetManager;
    std::shared_ptr<Network::INetManager> _rtpNetManager;
    std::mutex _deviceMutex;
    std::unique_ptr<Rovalink::IDevice> _device;
    std::unique_ptr<Rovalink::DeviceStartSettings> _startSettings;
    std::atomic<uint32_t> _sampleFrequency{0};
    std::atomic<uint32_t> _cycleSamples{0};
    std::atomic<uint32_t> _numChans[2]{0, 0};  // by RovalinkDirection
    std::atomic<uint64_t> _skippedCycles{0};
    std::atomic<uint64_t> _cycleEntries{0};  // every call of the cycle callback
    struct RetiredBuffer {
        AudioBufferPtr buffer;
        uint64_t stamp = 0;  // _cycleEntries when retired
    };
    std::vector<RetiredBuffer> _retiredBuffers;
    uint16_t _hostPort = 0;
    AudioDeviceRovalinkDirection* _directions[2] = {nullptr, nullptr};  // by RovalinkDirection
};

}  // namespace media
