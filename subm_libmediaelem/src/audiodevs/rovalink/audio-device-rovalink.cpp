/*
 * Runs one network audio driver on behalf of a playback and a capture direction that attach to it.
 * InitDirection creates the driver and reserves its local ports, StartDirection and StopDirection
 * switch it with the first and last running direction, and DeinitDirection tears it down. Between
 * start and stop the driver enters _RtpCallbackForLibCommon for each cycle, which passes the cycle
 * to the attached directions. Life-cycle calls rely on the caller holding _deviceMutex, while the
 * callback only tries it. The port table is shared by the whole process and has its own mutex.
 */
#include "audiodevs/rovalink/audio-device-rovalink.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "audio-format.h"
#include "audiodevs/IRovalinkDevice.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device-type.h"
#include "audiodevs/rovalink/audio-device-rovalink-direction.h"
#include "network/INet.h"
#include "time/hrt.h"

namespace media {

namespace audio_device_rovalink_detail {

constexpr const char* kSource = "audio-device-rovalink";
constexpr uint32_t kFirstDrawnPort = 30000;
constexpr uint32_t kDrawnPortSpan = 7999;  // 30000 .. 37998
constexpr int kPortDraws = 64;

ErrInfo Error(const char* method, const wchar_t* text) {
    ErrInfo ei(method, kSource, 0);
    ei.StrError(text);
    return ei;
}

// For the operations without a result: the dropped error writes itself to the debug log.
void Report(const char* method, const wchar_t* text) {
    ErrInfo dropped = Error(method, text);
}

// The local ports of every Rovalink device in use in this process: its control port and its RTP
// block (the base, the input streams above it and their companion ports). Drawn ports keep out of
// all of them, so two devices never share a port.
struct PortBlock {
    uint32_t first = 0;
    uint32_t last = 0;
    const void* owner = nullptr;
};

std::mutex& PortBlocksMutex() {
    // Built on first use, which C++ makes thread-safe, so a device created during static
    // initialisation finds it ready.
    static std::mutex m;
    return m;
}

std::vector<PortBlock>& PortBlocks() {
    static std::vector<PortBlock> blocks;
    return blocks;
}

// The caller holds PortBlocksMutex. Both ends are inclusive, so 30002-30009 and 30009-30009
// overlap.
bool PortBlockTaken(uint32_t first, uint32_t last) {
    for (const PortBlock& b : PortBlocks())
        if (first <= b.last && b.first <= last)
            return true;
    return false;
}

// Drops both entries of the owner and does nothing when it has none. It locks the mutex itself, so
// it must not be called with PortBlocksMutex held.
void ReleasePortBlocks(const void* owner) {
    std::lock_guard lock(PortBlocksMutex());
    auto& blocks = PortBlocks();
    blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [&](const PortBlock& b) { return b.owner == owner; }),
                 blocks.end());
}

// Whether a UDP socket can be bound to the address and port now.
bool UdpPortFree(const Network::SockAddr& host, uint32_t port) {
    // The probe socket is closed again before returning, so the answer holds for this moment only;
    // a failure to create the socket counts as not free.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Works on a copy, so the caller's address keeps its own port.
    sockaddr_in addr = *static_cast<const sockaddr_in*>(host);
    addr.sin_port = htons(uint16_t(port));
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A hostPort of 0 means that no ports were reserved.
struct DevicePorts {
    uint32_t hostPort = 0;
    uint32_t hostRtpPort = 0;
};

// The control port and RTP base of a device with `inputs` input streams. A port the settings give
// is taken as it is; a 0 is drawn in 30000-37998 (the RTP base then 2 above the control port),
// clear of every other device's ports and, for the control port, free to bind. The ports are
// reserved for `owner` until ReleasePortBlocks.
DevicePorts ReservePorts(const void* owner, const Network::SockAddr& host, uint16_t localPort, uint16_t rtpPort,
                         uint32_t inputs) {
    // Offset of the last RTP port from the base, not a count: 2 inputs, if within the limit, give
    // 7, so a base of 30002 reserves 30002-30009.
    const uint32_t rtpSpan = 3 + 2 * std::min<uint32_t>(inputs, Rovalink::kMaxDeviceStereoChannels);
    std::lock_guard lock(PortBlocksMutex());
    DevicePorts ports;
    bool found = false;
    for (int attempt = 0; attempt < kPortDraws; ++attempt) {
        // Scales a 16-bit hash onto the span: 0 gives 30000, 32768 gives 33999 and 65535 gives
        // 37998. The largest product, 65535 * 7999, still fits in 32 bits.
        ports.hostPort = localPort != 0 ? localPort : kFirstDrawnPort + (hrt::GetClockHash16() & 0xFFFF) * kDrawnPortSpan / 65536;
        ports.hostRtpPort = rtpPort != 0 ? rtpPort : ports.hostPort + 2;
        if (localPort != 0) {
            found = true;
            break;
        }
        // The table is asked before the socket probe because a port can be reserved by a device
        // that has not bound it yet, which a bind would not reveal.
        if (PortBlockTaken(ports.hostPort, ports.hostPort) ||
            PortBlockTaken(ports.hostRtpPort, ports.hostRtpPort + rtpSpan))
            continue;
        if (UdpPortFree(host, ports.hostPort)) {
            found = true;
            break;
        }
    }
    // Never the ports of another device: without a free draw the device is not set up.
    if (!found)
        return DevicePorts{};
    // Two entries, since a given RTP base need not lie next to the control port.
    PortBlocks().push_back({ports.hostPort, ports.hostPort, owner});
    PortBlocks().push_back({ports.hostRtpPort, ports.hostRtpPort + rtpSpan, owner});
    return ports;
}

// Rounds up: 480 by 128 gives 4. The divisor must not be 0, which RovalinkRtpWindowFor checks
// first.
uint32_t CeilDiv(uint32_t x, uint32_t by) {
    return (x + by - 1) / by;
}

}  // namespace audio_device_rovalink_detail

using audio_device_rovalink_detail::Error;
using audio_device_rovalink_detail::Report;

// With cycles of 128 samples, a period of 480 and a buffer of 960 give a lock position of 4 and a
// window of 8 packets. A buffer of 480 alone would give 4 packets, so the window is raised to 6. A
// cycle of 0 gives a window of zeros.
RovalinkRtpWindow RovalinkRtpWindowFor(uint32_t periodSamples, uint32_t bufferSamples, uint32_t cycleSamples) {
    using audio_device_rovalink_detail::CeilDiv;
    RovalinkRtpWindow w;
    if (cycleSamples == 0)
        return w;
    w.lockPos = std::max<uint32_t>(CeilDiv(periodSamples, cycleSamples), 2);
    w.bufPackets = CeilDiv(bufferSamples, cycleSamples);
    if (w.bufPackets <= w.lockPos + 1)
        w.bufPackets = w.lockPos + 2;
    return w;
}

bool AudioDeviceRovalinkStartInfo::MakeMaskCheckNumChans(uint32_t deviceChans,
                                                         const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
    const uint32_t n = numChans;
    // The mask has 32 bits, so more channels cannot be expressed. This return leaves chanMask as
    // it was.
    if (n == 0 || n > 32 || deviceChans < n)
        return false;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case; 2 channels give binary
    // 11.
    chanMask = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1;
    if (ranges.empty())
        return true;
    chanMask = 0;
    uint32_t count = 0;
    for (const auto& [first, last] : ranges) {
        // A reversed range names no channels and is skipped rather than refused.
        if (first > last)
            continue;
        for (uint32_t i = first; i <= last; ++i) {
            // Tested before the shift below, and it also ends the loop for a last of 0xFFFFFFFF,
            // where i <= last would hold for every i.
            if (i >= 32 || i >= deviceChans)
                return false;
            // Overlapping ranges count a channel once: (0,1) and (1,2) give binary 111 and a count
            // of 3.
            if ((chanMask & (1u << i)) == 0) {
                chanMask |= 1u << i;
                ++count;
            }
        }
    }
    // On a mismatch the mask keeps the bits set so far, so callers must go by the result.
    return count == n;
}

AudioDeviceRovalink::AudioDeviceRovalink(const std::shared_ptr<Network::INetManager>& jsonNetManager,
                                         const std::shared_ptr<Network::INetManager>& rtpNetManager)
    : _jsonNetManager(jsonNetManager),
      _rtpNetManager(rtpNetManager),
      _startSettings(std::make_unique<Rovalink::DeviceStartSettings>()) {}

AudioDeviceRovalink::~AudioDeviceRovalink() {
    // An exception leaving a destructor would end the process, so it stops here and the members
    // are still released below.
    try {
        std::lock_guard lock(_deviceMutex);
        for (RovalinkDirection d : {RovalinkDirection::Playback, RovalinkDirection::Capture})
            if (_directions[size_t(d)] != nullptr) {
                DeinitDirection(d);
                Report("~AudioDeviceRovalink", RovalinkTextsFor(d).openAtDestruction);
            }
        // DeinitDirection refuses a direction that is not in state Initialized, so the driver can
        // still exist after the loop.
        if (_device)
            _DeinitDevice();
    } catch (...) {
    }
    // The driver was created with references to both network managers, so it goes before them.
    _startSettings.reset();
    _device.reset();
    _retiredBuffers.clear();
    _rtpNetManager.reset();
    _jsonNetManager.reset();
}

namespace audio_device_rovalink_detail {

// Indexed by RovalinkDirection, playback first; the texts follow the field order of
// RovalinkDirectionTexts.
constexpr RovalinkDirectionTexts kDirectionTexts[2] = {
    {"audio-playback-device-rovalink", "InitPlayback", "StartPlayback", "StopPlayback", "DeinitPlayback",
     L"Rovalink device plays PCM formats only. Playback device name: ", L"This Rovalink device cannot play",
     L"Rovalink playback device not initialized", L"Number of channels mismatch for playback on Rovalink device",
     L"Rovalink playback device must be initialized first", L"Rovalink playback device not started",
     L"Destruct 'AudioDeviceRovalink' object with opened playback device"},
    {"audio-capture-device-rovalink", "InitCapture", "StartCapture", "StopCapture", "DeinitCapture",
     L"Rovalink device records PCM formats only. Capture device name: ", L"This Rovalink device cannot record",
     L"Rovalink capture device not initialized", L"Number of channels mismatch for capture on Rovalink device",
     L"Rovalink capture device must be initialized first", L"Rovalink device not started",
     L"Destruct 'AudioDeviceRovalink' object with opened capture device"},
};

}  // namespace audio_device_rovalink_detail

const RovalinkDirectionTexts& RovalinkTextsFor(RovalinkDirection direction) {
    return audio_device_rovalink_detail::kDirectionTexts[size_t(direction)];
}

uint32_t RovalinkStereoChannels(const Rovalink::DeviceInfoEx& info, RovalinkDirection direction) {
    return direction == RovalinkDirection::Playback ? info.numOutputs : info.numInputs;
}

// The order of the list is the caller's preference, as the first match wins. A device with 2
// outputs at 48000 skips a 44100 format and one with 6 channels, and takes stereo PCM at 48000.
uint32_t AudioDeviceRovalink::GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                         const Rovalink::DeviceInfoEx& info, AudioDeviceType type) {
    if (type != AudioDeviceType::Playback && type != AudioDeviceType::Capture)
        return 0xFFFFFFFFu;
    const uint32_t pairs = RovalinkStereoChannels(
        info, type == AudioDeviceType::Playback ? RovalinkDirection::Playback : RovalinkDirection::Capture);
    for (size_t i = 0; i < formats.size(); ++i) {
        const AudioFormat& f = formats[i];
        // Compared in 64 bits so that doubling the stereo count cannot overflow.
        if (f.IsPcmAudioFormat() && uint64_t(f.GetNumberOfChannels()) <= 2 * uint64_t(pairs) &&
            (info.sampleFreq == 0 || f.GetSampleFrequency() == info.sampleFreq))
            return uint32_t(i);
    }
    return 0xFFFFFFFFu;
}

ErrInfo AudioDeviceRovalink::_InitDevice(const AudioDeviceInitSettingsRovalink& settings,
                                         const Rovalink::DeviceInfoEx& info) {
    using namespace audio_device_rovalink_detail;
    // The second direction joins the driver of the first. Only the name is compared, so the ports,
    // period and buffer of the first initialisation stay in force.
    if (_device) {
        if (_device->GetDeviceId() == settings.DeviceName)
            return ErrInfo();
        return Error("_InitDevice", L"Init parameters playback/capture mismatch for Rovalink device");
    }
    _device.reset(Rovalink::CreateDevice(info.deviceType, *_jsonNetManager, *_rtpNetManager));
    if (!_device)
        return Error("_InitDevice", L"Cannot create Rovalink device");

    const DevicePorts ports = ReservePorts(this, info.hostAddr, settings.LocalPort, settings.RtpPort, info.numInputs);
    if (ports.hostPort == 0) {
        _device.reset();
        return Error("_InitDevice", (L"No free host ports for the Rovalink device " + settings.DeviceName).c_str());
    }
    Rovalink::DeviceInitSettings init;
    init.hostAddr = info.hostAddr.ToStringWithoutPort();
    init.hostPort = uint16_t(ports.hostPort);
    init.devAddr = info.devAddr.ToStringWithoutPort();
    init.devPort = info.deviceType == Rovalink::DeviceType::QM3 ? 8000 : 5000;
    // A failed Init gives up the driver and the port reservation, so a later attempt starts from
    // the beginning instead of joining a half-made device.
    ErrInfo ei = _device->Init(init);
    if (!ei.IsOk()) {
        _device.reset();
        ReleasePortBlocks(this);
        return ei;
    }
    _hostPort = init.hostPort;
    _sampleFrequency = _device->GetSampleFreq();
    const uint32_t cycle = _device->GetNumCycleSamples();
    _cycleSamples = cycle;
    // The driver counts stereo channels while the directions work in mono ones.
    _numChans[size_t(RovalinkDirection::Playback)] = 2 * _device->GetNumPlaybackChannels();
    _numChans[size_t(RovalinkDirection::Capture)] = 2 * _device->GetNumRecordChannels();

    _startSettings->allocPlaybackBuffers = false;
    // Ports above 65535 are refused by the driver's Start.
    _startSettings->hostRtpPort = uint16_t(std::min<uint32_t>(ports.hostRtpPort, 65535));
    const RovalinkRtpWindow window = RovalinkRtpWindowFor(settings.PeriodSizeSamples, settings.BufferSizeSamples, cycle);
    _startSettings->lockPos = window.lockPos;
    _startSettings->bufPackets = window.bufPackets;
    // The callback holds a bare pointer to this object, so the driver must be torn down before the
    // object goes; _DeinitDevice also clears the callback.
    _startSettings->cycleCallback = [this](const std::vector<float*>& received, std::vector<float*>& toSend,
                                           uint64_t samples) {
        _RtpCallbackForLibCommon(received, toSend, static_cast<unsigned long>(samples));
    };
    _startSettings->recordBufferCallback = nullptr;
    return ErrInfo();
}

// The stamp is the number of cycles begun so far. As the caller holds _deviceMutex, a cycle that
// begins meanwhile is skipped and cannot pick the buffer up again. A null buffer only triggers the
// clean-up of earlier ones.
void AudioDeviceRovalink::_RetirePlaybackBuffer(AudioBufferPtr buffer) {
    if (buffer)
        _retiredBuffers.push_back({std::move(buffer), _cycleEntries.load()});
    _FreeRetiredBuffers();
}

void AudioDeviceRovalink::_FreeRetiredBuffers() {
    const bool running = _device && _device->GetDeviceConnectState() == Rovalink::DeviceConnectState::RtpActive;
    const uint64_t now = _cycleEntries.load();
    // A buffer stamped 7 is freed once the counter reads 8: cycle 8 has begun, so the send of
    // cycle 7 is over. Skipped cycles count too, since the counter rises before the lock is tried.
    std::erase_if(_retiredBuffers, [&](const RetiredBuffer& r) { return !running || r.stamp < now; });
}

// The caller holds _deviceMutex. Calling it without a driver is harmless and just resets the
// figures.
void AudioDeviceRovalink::_DeinitDevice() {
    if (_device) {
        _device->Deinit();
        _device.reset();
    }
    // Only after the driver is gone, since it may have been sending from these planes.
    _retiredBuffers.clear();
    // The ports return to the table after the driver has let go of them, so another device cannot
    // draw them too early.
    audio_device_rovalink_detail::ReleasePortBlocks(this);
    _hostPort = 0;
    _startSettings->hostRtpPort = 0;
    _startSettings->bufPackets = 0;
    _startSettings->lockPos = 0;
    _startSettings->cycleCallback = nullptr;
    _startSettings->recordBufferCallback = nullptr;
    _sampleFrequency = 0;
    _cycleSamples = 0;
    for (auto& n : _numChans)
        n = 0;
}

// Attaches the direction only once the driver is ready, so a failure leaves no pointer behind. The
// direction's own state is read here but not changed; that is left to the caller.
ErrInfo AudioDeviceRovalink::InitDirection(const AudioDeviceInitSettingsRovalink& settings,
                                           const Rovalink::DeviceInfoEx& info, AudioDeviceRovalinkDirection* device) {
    const RovalinkDirection d = device->_GetDirection();
    if (device->_GetState() != AudioDeviceState::Created)
        return Error(RovalinkTextsFor(d).initMethod, L"Rovalink device already initialized");
    ErrInfo ei = _InitDevice(settings, info);
    if (!ei.IsOk())
        return ei;
    _directions[size_t(d)] = device;
    return ErrInfo();
}

namespace audio_device_rovalink_detail {

// Draining counts as running because the driver has to stay up until the direction is stopped.
bool Running(const AudioDeviceRovalinkDirection* device) {
    if (device == nullptr)
        return false;
    const AudioDeviceState state = device->_GetState();
    return state == AudioDeviceState::Started || state == AudioDeviceState::Draining;
}

RovalinkDirection Other(RovalinkDirection d) {
    return d == RovalinkDirection::Playback ? RovalinkDirection::Capture : RovalinkDirection::Playback;
}

}  // namespace audio_device_rovalink_detail

ErrInfo AudioDeviceRovalink::StartDirection(RovalinkDirection d) {
    using namespace audio_device_rovalink_detail;
    if (!_device || _directions[size_t(d)] == nullptr)
        return Error(RovalinkTextsFor(d).startMethod, RovalinkTextsFor(d).mustInitFirst);
    // The driver already runs for the other direction (a draining playback included).
    if (Running(_directions[size_t(Other(d))]))
        return ErrInfo();
    // Uses the settings _InitDevice prepared, so a restart after a stop needs no new
    // initialisation.
    return _device->Start(*_startSettings);
}

void AudioDeviceRovalink::StopDirection(RovalinkDirection d) {
    using namespace audio_device_rovalink_detail;
    // Judged by the direction's current state, so the caller must change that state only after
    // this call.
    if (!Running(_directions[size_t(d)])) {
        Report(RovalinkTextsFor(d).stopMethod, RovalinkTextsFor(d).notStarted);
        return;
    }
    if (Running(_directions[size_t(Other(d))]))
        return;
    _device->Stop();
    // With the driver stopped no send can be under way, so retired planes need not wait for
    // another cycle.
    _FreeRetiredBuffers();
}

void AudioDeviceRovalink::DeinitDirection(RovalinkDirection d) {
    using namespace audio_device_rovalink_detail;
    const AudioDeviceRovalinkDirection* device = _directions[size_t(d)];
    // The direction must still be in state Initialized during the call; otherwise it is reported
    // and stays attached.
    if (device == nullptr || device->_GetState() != AudioDeviceState::Initialized) {
        Report(RovalinkTextsFor(d).deinitMethod, L"Rovalink device not initialized");
        return;
    }
    const AudioDeviceRovalinkDirection* other = _directions[size_t(Other(d))];
    // A direction that is absent or in state Created does not use the driver, so this one was the
    // last.
    if (other == nullptr || other->_GetState() == AudioDeviceState::Created)
        _DeinitDevice();
    _directions[size_t(d)] = nullptr;
}

void AudioDeviceRovalink::_RtpCallbackForLibCommon(const std::vector<float*>& received, std::vector<float*>& toSend,
                                                   unsigned long samples) {
    // Never waits: a life-cycle call holding the mutex may itself be waiting for the device or
    // for this reactor thread.
    _cycleEntries.fetch_add(1);
    std::unique_lock lock(_deviceMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // A plain tally that orders no other data, so relaxed is enough.
        _skippedCycles.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Playback lays its planes out by this sample count, so a cycle of another length than the
    // driver announced is left out.
    if (samples != _cycleSamples.load())
        return;
    // Capture first, then playback; each only with the channel count of its direction.
    const size_t channels[2] = {toSend.size(), received.size()};
    for (RovalinkDirection d : {RovalinkDirection::Capture, RovalinkDirection::Playback}) {
        AudioDeviceRovalinkDirection* device = _directions[size_t(d)];
        // The send list is matched against the playback channels and the received list against the
        // capture channels. A direction whose list differs misses the cycle without affecting the
        // other.
        if (device != nullptr && channels[size_t(d)] == _GetNumChans(d))
            device->_RtpCycle(received, toSend, samples);
    }
}

}  // namespace media
