#pragma once

// The top of a live-input chain: a recorder owns one capture device, collects what the device
// captures in a bounded byte FIFO and hands it out in whole periods when its consumer pulls.
// The capture device's thread pushes, the consumer's thread pulls, through a lock-free
// single-producer single-consumer ring; a slow consumer loses the oldest bytes above the
// capacity (overruns), a fast one gets empty buffers (underruns). Neither side allocates.
//
//     auto recorder = media::CreateAudioDeviceRecorder(L"Sinus");   // empty: no such device
//     media::AudioDeviceRecorderInfo info;
//     info.RecordFormat = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM16Fixed, 48000, 2);
//     info.BlockSizeSmpl = 480;
//     info.BufferSizeSmpl = 960;
//     if (ErrInfo ei = recorder->Init(info); !ei) ...
//     recorder->Start();
//     media::MediaBuffer period = recorder->GetMediaData();   // empty until a period is stored
//
// Init, Deinit and SetClockCallback are called while the device is stopped; Deinit then also
// de-initialises the device, so that Init may follow.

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

struct AudioDeviceRecorderInfo : BaseParamStruct {
    operator AudioDeviceRecorderInfo*() override { return this; }

    // Required; kept as given.
    std::shared_ptr<AudioFormat> RecordFormat;
    uint32_t BlockSizeSmpl = 0;   // device period and the length of every buffer handed out, frames
    uint32_t BufferSizeSmpl = 0;  // device buffer, frames; also sizes the FIFO
    // (first, last) inclusive, for ASIO and network devices.
    std::vector<std::pair<uint32_t, uint32_t>> ChannelRanges;
};

class IAudioDeviceRecorder : public IMediaStreamRecorder, public IMediaStreamStatistics {
public:
    operator IAudioDeviceRecorder*() override { return this; }

    // Null before Init.
    virtual std::shared_ptr<AudioFormat> QueryAudioRecordFormat() const = 0;
    // Frames the device has captured, at the record rate; a default position before Init.
    virtual AudioPosition GetAudioRecordPosition() const = 0;
};

class IInternetAudioDeviceRecorder : public IAudioDeviceRecorder {
public:
    operator IInternetAudioDeviceRecorder*() override { return this; }
};

// "internet-cast-receiver" (exact case) gives the internet receiver; any other name is looked up
// among the capture devices. Empty when the name matches no device or the driver type has no
// devices. The first form uses the process-wide audio system; the second the given one, which
// must outlive the recorder.
std::shared_ptr<IAudioDeviceRecorder> CreateAudioDeviceRecorder(const std::wstring& name);
std::shared_ptr<IAudioDeviceRecorder> CreateAudioDeviceRecorder(const std::wstring& name, IAudioSystem& system);
// The capture device of a reference its caller resolved in a driver family of its choice; empty
// for an unresolved reference.
std::shared_ptr<IAudioDeviceRecorder> CreateAudioDeviceRecorder(const AudioDeviceRef& ref, IAudioSystem& system);

}  // namespace media
