// The platform side of the audio system on Linux: ALSA's PCM device-name hints, its "default"
// PCM, the ALSA device classes, and a probe that asks a PCM for hardware parameters.

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <cstring>

#include "audio-format.h"
#include "audiodevs/audio-system-platform.h"
#include "audiodevs/linux/alsa-pcm.h"
#include "audiodevs/linux/audio-capture-device-alsa.h"
#include "audiodevs/linux/audio-playback-device-alsa.h"
#include "errors/ErrInfo.h"
#include "text/text_conv.h"

namespace media {

namespace alsa_platform {

// Frees what ALSA handed out, on every path out of a function.
struct HintsGuard {
    void** hints = nullptr;
    ~HintsGuard() {
        if (hints != nullptr)
            snd_device_name_free_hint(hints);
    }
};
struct HintTextGuard {
    char* text = nullptr;
    ~HintTextGuard() { std::free(text); }
};
struct PcmGuard {
    snd_pcm_t* pcm = nullptr;
    // snd_pcm_close must not be given a null handle, hence the test.
    ~PcmGuard() {
        if (pcm != nullptr)
            snd_pcm_close(pcm);
    }
};

// Appends to `out` without clearing it, so the caller can collect several driver types in one
// list. If ALSA gives no hints, the list stays as it was.
void EnumerateAudioDevices(std::vector<AudioDeviceRef>& out, AudioDeviceType type) {
    HintsGuard hints;
    // Card -1 asks for the hints of all cards, including PCMs that belong to no particular card.
    if (snd_device_name_hint(-1, "pcm", &hints.hints) < 0 || hints.hints == nullptr)
        return;
    const char* wanted = type == AudioDeviceType::Capture ? "Input" : "Output";
    for (void** hint = hints.hints; *hint != nullptr; ++hint) {
        HintTextGuard ioid{snd_device_name_get_hint(*hint, "IOID")};
        // ALSA leaves IOID out for a PCM that works in both directions, so a null text passes the
        // filter and such a device is listed for capture and for playback alike.
        if (ioid.text != nullptr && std::strcmp(ioid.text, wanted) != 0)
            continue;
        HintTextGuard name{snd_device_name_get_hint(*hint, "NAME")};
        out.push_back(AudioDeviceRef{text::UTF8_UTF16(name.text != nullptr ? name.text : ""), type,
                                     AudioDriverType::Platform});
    }
}

// Tests a format by really configuring the open PCM with it. The access type is the same
// interleaved one that InitPcm uses, so a format accepted here is asked for in the same way later.
// A type without an ALSA equivalent is refused before the device is touched.
bool AcceptsFormat(snd_pcm_t* pcm, const AudioFormat& format) {
    const int alsaFormat = GetAlsaPcmFormatFromAudioSampleType(format.GetCodecType());
    if (alsaFormat < 0)
        return false;
    snd_pcm_hw_params_t* hw = static_cast<snd_pcm_hw_params_t*>(alloca(snd_pcm_hw_params_sizeof()));
    std::memset(hw, 0, snd_pcm_hw_params_sizeof());
    unsigned rate = format.GetSampleFrequency();
    int dir = 0;
    // Releases whatever configuration an earlier probe left, so that each format is judged against
    // the device's full range. The result is not needed: on the first probe there may be nothing
    // to release.
    snd_pcm_hw_free(pcm);
    if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, snd_pcm_format_t(alsaFormat)) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, format.GetNumberOfChannels()) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir) < 0)
        return false;
    // A device that would play the format at another rate does not support it.
    if (rate != format.GetSampleFrequency())
        return false;
    // The calls above only narrow a local structure; this one asks the device to take the whole
    // combination. On success the PCM stays configured until it is closed.
    return snd_pcm_hw_params(pcm, hw) >= 0;
}

}  // namespace alsa_platform

// One name serves both directions; the direction is chosen when the PCM is opened.
std::wstring _PlatformSpecific_GetDefaultDeviceName(AudioDeviceType) { return L"default"; }

IAudioPlaybackDevice* _PlatformSpecific_CreateAudioPlaybackDevice(AudioDriverType driver) {
    return driver == AudioDriverType::Platform ? new AudioPlaybackDeviceAlsa() : nullptr;
}

IAudioCaptureDevice* _PlatformSpecific_CreateAudioCaptureDevice(AudioDriverType driver) {
    return driver == AudioDriverType::Platform ? new AudioCaptureDeviceAlsa() : nullptr;
}

void _PlatformSpecific_EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& devices) {
    alsa_platform::EnumerateAudioDevices(devices, AudioDeviceType::Playback);
}

void _PlatformSpecific_EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& devices) {
    alsa_platform::EnumerateAudioDevices(devices, AudioDeviceType::Capture);
}

// Opens the device once and tries the formats in the caller's order, so the preferred one must
// come first. If the device refuses formats[0] and takes formats[1], the result is 1 and later
// entries are not tried. An empty list, a device that cannot be opened or a reference of another
// driver type gives -1.
int32_t _PlatformSpecific_GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                     const AudioDeviceRef& ref) {
    if ((ref.Type != AudioDeviceType::Capture && ref.Type != AudioDeviceType::Playback) ||
        ref.DriverType != AudioDriverType::Platform)
        return -1;
    const std::string name = text::UTF16_UTF8(ref.Name);
    const snd_pcm_stream_t stream =
        ref.Type == AudioDeviceType::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    alsa_platform::PcmGuard pcm;
    if (snd_pcm_open(&pcm.pcm, name.c_str(), stream, 0) < 0) {
        ErrInfo(ERR_LOCATION).StrError(std::string_view("First chance FAIL. alsa.snd_pcm_open. DeviceName=" + name));
        // Cleared so that the guard closes only a handle from a successful open, whatever the
        // failed call left in it.
        pcm.pcm = nullptr;
        if (snd_pcm_open(&pcm.pcm, name.c_str(), stream, 0) < 0) {
            ErrInfo(ERR_LOCATION).StrError(std::string_view("FAIL. alsa.snd_pcm_open. DeviceName=" + name));
            pcm.pcm = nullptr;
            return -1;
        }
    }
    for (size_t i = 0; i < formats.size(); ++i) {
        if (alsa_platform::AcceptsFormat(pcm.pcm, formats[i]))
            return int32_t(i);
    }
    return -1;
}

}  // namespace media
