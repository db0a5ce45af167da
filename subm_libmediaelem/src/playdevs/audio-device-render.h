#pragma once

// The end of an audio chain: a render owns one playback device and fills the device's buffer
// from its connected source whenever the device asks, on the device's thread. After every fill
// it reports its clock (the device's played frames in seconds) to an optional callback.
//
//     auto render = media::CreateAudioDeviceRender(L"default", false);   // empty: no such device
//     media::AudioDeviceRenderInfo info;
//     info.InputFormat = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM16Fixed, 48000, 2);
//     info.BlockSizeSmpl = 1024;
//     render->ConnectMediaSource(chain);
//     if (ErrInfo ei = render->Init(info); !ei) ...
//     render->Start();
//
// ConnectMediaSource, SelectStreamToProcess, SetClockCallback, Init and Deinit are called only
// while the device is stopped: the fill reads what they set without a lock. The clock and the
// playback position may be read from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio-position.h"
#include "base-param-struct.h"
#include "media-graph-interfaces.h"

namespace media {

class AudioFormat;
class IAudioSystem;
struct AudioDeviceRef;

struct AudioDeviceRenderInfo : BaseParamStruct {
    operator AudioDeviceRenderInfo*() override { return this; }

    // Tried first; required.
    std::shared_ptr<AudioFormat> InputFormat;
    // Tried in order after InputFormat; null entries are skipped.
    std::vector<std::shared_ptr<AudioFormat>> ExtraInputFormats;
    uint32_t BlockSizeSmpl = 0;   // device period, frames
    uint32_t BufferSizeSmpl = 0;  // device buffer, frames
    // (first, last) inclusive, for ASIO and network devices.
    std::vector<std::pair<uint32_t, uint32_t>> ChannelRanges;
};

class IAudioDeviceRender : public IMediaStreamRenderer, public IMediaStreamStatistics {
public:
    operator IAudioDeviceRender*() override { return this; }

    // The negotiated device format; null before Init and after Deinit.
    virtual std::shared_ptr<AudioFormat> QueryAudioFormat() const = 0;
    // The device period of the last Init, frames; 0 before.
    virtual uint32_t QueryAudioBufferSampleSize() const = 0;
    // Frames the device has played, at the negotiated rate; a default position before Init.
    virtual AudioPosition GetAudioPlaybackPosition() const = 0;
    // Fills that played silence because the source had nothing (it had not ended); any thread.
    virtual uint64_t QueryUnderrunCount() const { return 0; }
};

class IInternetAudioDeviceRender : public IAudioDeviceRender {
public:
    operator IInternetAudioDeviceRender*() override { return this; }

    virtual ErrInfo SendMetaData(const std::string& title, const std::string& url) = 0;
};

// "internet-cast-transmitter" (exact case) gives the internet render; any other name is looked
// up among the playback devices (`update` enumerates them afresh). Empty when the name matches no
// device or the driver type has no devices. The first form uses the process-wide audio system;
// the second the given one, which must outlive the render.
std::shared_ptr<IAudioDeviceRender> CreateAudioDeviceRender(const std::wstring& name, bool update);
std::shared_ptr<IAudioDeviceRender> CreateAudioDeviceRender(const std::wstring& name, bool update,
                                                            IAudioSystem& system);
// The render of a device the caller resolved itself (a driver family of its choice); empty for
// the reference of no device or a driver type without devices.
std::shared_ptr<IAudioDeviceRender> CreateAudioDeviceRender(const AudioDeviceRef& ref, IAudioSystem& system);

}  // namespace media
