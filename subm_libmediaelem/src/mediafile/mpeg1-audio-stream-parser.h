#pragma once

// A positionable source of whole MPEG audio frames (MPEG-1, 2 and 2.5; Layers II and III get a
// codec type) over a byte range of a media file. Frames are found with the MPEG decoder's
// scanner; a constant bit rate is measured from the first and last hundred frames, a variable
// one through an index of every frame. Decoding is left to the graph's decoder node.

#include <cstdint>
#include <memory>

#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-position.h"

namespace media {

class CodecParameters;
class IAbstractFileReader;

enum class Mpeg1StreamIndexUsage : uint32_t { IndexNever = 0, IndexWhenNeeded = 1, IndexAlways = 2 };

class IMpeg1AudioStreamParser {
public:
    // True when frames were found; the stream then stands at frame 0.
    virtual bool Setup(Mpeg1StreamIndexUsage usage) = 0;
    virtual void Cleanup() = 0;
    // Moves to the frame that holds the sample (clamped to the stream).
    virtual bool SetSamplePos(SampleCounter sample) = 0;
    virtual SampleCounter GetCurrentSamplePos() const = 0;
    virtual uint64_t GetCurrentBytePos() const = 0;
    // The next whole frame stamped with its first sample; empty at the end or after an error.
    virtual AudioBufferPtr GetMpegAudioFrame() = 0;
    virtual AudioCodecType GetCodecType() const = 0;
    virtual uint64_t GetNumSamples() const = 0;
    virtual uint32_t GetNumChannels() const = 0;
    virtual uint32_t GetSampleRate() const = 0;
    // kbit/s; 1 for a variable bit rate.
    virtual uint32_t GetBitRate() const = 0;
    virtual uint32_t GetFrameSamples() const = 0;
    virtual uint32_t GetPrerollSamples() const = 0;
    virtual std::shared_ptr<CodecParameters> GetCodecParameters() const = 0;
    virtual ~IMpeg1AudioStreamParser() = default;

    // For tests and statistics: how positions map to bytes (1 constant bit rate with varying
    // padding, 2 one padded frame size, 3 one unpadded size, 4 variable bit rate; 0 before).
    virtual uint32_t GetStreamKind() const = 0;
    virtual uint64_t GetNumFrames() const = 0;
    // File offset of the first counted frame.
    virtual uint64_t GetStreamStartOffset() const = 0;
};

// Nothing is read before Setup. `baseOffset` is the file offset of the MPEG data, `dataLength`
// its length in bytes.
std::shared_ptr<IMpeg1AudioStreamParser> CreateMpeg1AudioStreamParser(IAbstractFileReader& reader, uint64_t baseOffset,
                                                                      uint64_t dataLength);

}  // namespace media
