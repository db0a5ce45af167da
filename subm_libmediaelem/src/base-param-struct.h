#pragma once

// Base of the parameter records that renders and recorders take in Init. Each record kind
// answers its own query cast with itself and every other with null, so an Init takes only its
// own kind:
//
//     auto* info = static_cast<AudioDeviceRenderInfo*>(params);
//     if (!info) throw std::exception();
//
// The generator kinds have no record yet; their casts always give null.

namespace media {

struct VideoDeviceRenderInfo;
struct AudioDeviceRenderInfo;
struct InetAudioDeviceRenderInfo;
struct AudioDeviceRecorderInfo;
struct InetAudioDeviceRecorderInfo;
struct AudioStreamGeneratorInfo;
struct SinusToneAudioGeneratorInfo;
struct VideoStreamGeneratorInfo;
struct BlackFrameVideoGeneratorInfo;
struct YUYV422FrameVideoGeneratorInfo;

struct BaseParamStruct {
    virtual ~BaseParamStruct() = default;

    virtual operator VideoDeviceRenderInfo*() { return nullptr; }
    virtual operator AudioDeviceRenderInfo*() { return nullptr; }
    virtual operator InetAudioDeviceRenderInfo*() { return nullptr; }
    virtual operator AudioDeviceRecorderInfo*() { return nullptr; }
    virtual operator InetAudioDeviceRecorderInfo*() { return nullptr; }
    virtual operator AudioStreamGeneratorInfo*() { return nullptr; }
    virtual operator SinusToneAudioGeneratorInfo*() { return nullptr; }
    virtual operator VideoStreamGeneratorInfo*() { return nullptr; }
    virtual operator BlackFrameVideoGeneratorInfo*() { return nullptr; }
    virtual operator YUYV422FrameVideoGeneratorInfo*() { return nullptr; }
};

}  // namespace media
