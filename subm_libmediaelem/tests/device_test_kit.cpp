/*
 * Implements a fake audio system whose devices record what they were initialised with and leave
 * the data flow to the test. The system makes playback and capture devices on request, copies its
 * failure switch into them and remembers the latest of each, so a test can reach a device owned by
 * the node under test. Both kinds pass Init through one shared helper that fills their
 * SeenSettings. Audio moves when the test calls Fill or Capture, once a data callback has been
 * set.
 */
#include "device_test_kit.h"

#include <algorithm>

#include "audiodevs/audio-device-init-settings.h"
#include "errors/ErrInfo.h"

namespace device_test_kit {

namespace {

ErrInfo DeviceTestKitInit(const media::AudioDeviceInitSettings& settings, bool fail, SeenSettings& seen) {
    ErrInfo ei(ERR_LOCATION);
    // A refused Init returns before anything is recorded, so seen.inits counts accepted calls
    // only.
    if (fail)
        return ei.StrError(L"test device refuses Init"), ei;
    ++seen.inits;
    seen.deviceName = settings.DeviceName;
    seen.format = settings.Format;
    seen.periodFrames = settings.PeriodSizeSamples;
    seen.bufferFrames = settings.BufferSizeSamples;
    seen.asio = seen.rovalink = false;
    seen.ranges.clear();
    // The settings object converts itself to a pointer of the asked kind, and null moves on to the
    // next test. Settings of neither kind leave both flags false and the ranges empty, as reset
    // above; the ports are written in the Rovalink branch only.
    if (const auto* asio = static_cast<const media::AudioDeviceInitSettingsASIO*>(settings)) {
        seen.asio = true;
        seen.ranges = asio->ChannelRanges;
    } else if (const auto* rovalink = static_cast<const media::AudioDeviceInitSettingsRovalink*>(settings)) {
        seen.rovalink = true;
        seen.ranges = rovalink->ChannelRanges;
        seen.localPort = rovalink->LocalPort;
        seen.rtpPort = rovalink->RtpPort;
    }
    return ErrInfo();
}

bool DeviceTestKitSameFormat(const media::AudioFormat& a, const media::AudioFormat& b) {
    return a.GetCodecType() == b.GetCodecType() && a.GetSampleFrequency() == b.GetSampleFrequency() &&
           a.GetNumberOfChannels() == b.GetNumberOfChannels();
}

}  // namespace

ErrInfo TestPlaybackDevice::Init(const media::AudioDeviceInitSettings& settings) {
    return DeviceTestKitInit(settings, failInit, seen);
}

ErrInfo TestPlaybackDevice::Start() {
    started = true;
    return ErrInfo();
}

uint64_t TestPlaybackDevice::Fill(uint64_t bytes, std::vector<uint8_t>& out) {
    // Every byte starts as 0xEE, so a test can tell bytes the callback left alone from zeros it
    // wrote.
    out.assign(bytes, 0xEE);
    // The result is the callback's own count, or 0 while no callback is set.
    return data ? data(out.data(), bytes) : 0;
}

ErrInfo TestCaptureDevice::Init(const media::AudioDeviceInitSettings& settings) {
    return DeviceTestKitInit(settings, failInit, seen);
}

ErrInfo TestCaptureDevice::Start() {
    started = true;
    return ErrInfo();
}

// The driver list and the flag are ignored: capture devices of every driver appear, in the order
// they were added.
void TestAudioSystem::EnumerateCaptureAudioDevices(std::vector<media::AudioDeviceRef>& out, media::AudioDriverList,
                                                   bool) {
    out.clear();
    for (const auto& d : devices)
        if (d.Type == media::AudioDeviceType::Capture)
            out.push_back(d);
}

void TestAudioSystem::EnumeratePlaybackAudioDevices(std::vector<media::AudioDeviceRef>& out, media::AudioDriverList,
                                                    bool) {
    out.clear();
    for (const auto& d : devices)
        if (d.Type == media::AudioDeviceType::Playback)
            out.push_back(d);
}

media::AudioDeviceRef TestAudioSystem::GetDefaultDeviceRef(media::AudioDeviceType type) {
    return {L"default", type, media::AudioDriverType::Platform};
}

media::AudioDeviceRef TestAudioSystem::GetNullDeviceRef(media::AudioDeviceType type) {
    return {L"null", type, media::AudioDriverType::NullDevice};
}

media::IAudioCaptureDevice* TestAudioSystem::CreateAudioCaptureDevice(media::AudioDriverType) {
    // On this path lastCapture keeps its earlier value.
    if (!makeDevices)
        return nullptr;
    lastCapture = new TestCaptureDevice();
    // The switch is copied at creation, so changing failDeviceInit later does not affect a device
    // already made.
    lastCapture->failInit = failDeviceInit;
    return lastCapture;
}

media::IAudioPlaybackDevice* TestAudioSystem::CreateAudioPlaybackDevice(media::AudioDriverType) {
    if (!makeDevices)
        return nullptr;
    lastPlayback = new TestPlaybackDevice();
    lastPlayback->failInit = failDeviceInit;
    return lastPlayback;
}

media::AudioDeviceRef TestAudioSystem::GetDeviceRefByName(const std::wstring& name, media::AudioDeviceType type,
                                                          media::AudioDriverList drivers, bool update) {
    ++lookups;
    lastLookupDrivers.assign(drivers.begin(), drivers.end());
    lastLookupUpdate = update;
    // Drivers form the outer loop, so their order decides before the order of the devices. With
    // drivers {ASIO, Platform} and a Platform "Card" added before an ASIO "Card", the ASIO one is
    // returned.
    for (const auto driver : drivers)
        for (const auto& d : devices)
            if (d.DriverType == driver && d.Type == type && d.Name == name)
                return d;
    // A miss shows in the driver type NullDevice, while the requested name and type are kept.
    return {name, type, media::AudioDriverType::NullDevice};
}

int32_t TestAudioSystem::GetFirstSupportedFormatIdx(const std::vector<media::AudioFormat>& formats,
                                                    const media::AudioDeviceRef&) {
    // The caller's order of preference wins, not the order in supported: formats {A, B} with
    // supported {B, A} give 0. No match, or an empty formats list, gives -1.
    for (size_t i = 0; i < formats.size(); ++i) {
        if (supported.empty())
            return int32_t(i);
        for (const auto& s : supported)
            if (DeviceTestKitSameFormat(s, formats[i]))
                return int32_t(i);
    }
    return -1;
}

// The caller takes ownership of the new object, whose dynamic type follows the driver.
media::AudioDeviceInitSettings* TestAudioSystem::CreateAudioDeviceInitStruc(media::AudioDriverType driver) {
    switch (driver) {
    case media::AudioDriverType::ASIO:
        return new media::AudioDeviceInitSettingsASIO();
    case media::AudioDriverType::Rovalink:
        return new media::AudioDeviceInitSettingsRovalink();
    case media::AudioDriverType::Emulation:
        return new media::AudioDeviceInitSettingsEmulation();
    default:
        return new media::AudioDeviceInitSettings();
    }
}

}  // namespace device_test_kit
