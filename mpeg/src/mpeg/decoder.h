#pragma once

// MPEG audio decoder (MPEG-1, MPEG-2 and MPEG-2.5, Layers I to III). Frames are found and measured
// here; the synthesis library only turns whole frames, handed over in order, into samples.
//
// Result codes of Append, Decode, Decode2, SkipFrame and DetectFrame:
//   0 error (undecodable input, or another output form without a reset)
//   1 an inconsistent frame was dropped; the next frame is a first frame again
//   2 more input is needed
//   3 a frame is complete (decoded or skipped); for Append and Decode: success
//   4 the first frame carried a VBR tag (Xing or Info); consumed, no audio
//   5 the header of a first frame was read; call again for the frame
//
// A stream can be joined at any byte: a header starts it only when the next header (two for
// free format) stands where its length puts it and agrees with it; from then on each header
// must stand where the last frame ended and agree, else the lock goes and the search begins
// again. A first frame that does not decode was a false start: the search goes on one byte
// after its header. Nothing beyond full scale is handed on.
//
// A decoder belongs to one thread at a time; a second thread inside it (or re-entry) ends the
// process. It never allocates after construction. The frame search holds back at most a few
// kilobytes while it asks for more input (a free-format header counts only with a successor
// within 8192 bytes), so the samples do not depend on how the input is split into reads, and
// once Decode or SkipFrame has asked for more input an Append of up to kMaxPendingInput bytes
// is taken; an Append that would leave more waiting than that returns 0.

#include <cstdint>
#include <string>

#include "mpeg/frame-header.h"

namespace MPEG {

struct StreamInfo {
    uint32_t sampleRate = 0;
    uint32_t sampleRateIndex = 0;
    uint32_t channels = 0;
    uint32_t frameBytes = 0;    // header included
    uint32_t frameSamples = 0;  // per channel
    uint16_t version = 0;       // 1 MPEG-1, 2 MPEG-2, 3 MPEG-2.5
    uint16_t layer = 0;
    uint16_t mode = 0;          // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    uint16_t modeExtension = 0;
    uint32_t flags = 0;         // 1 copyright, 2 original, 4 CRC-protected
    uint32_t bitRate = 0;       // kbit/s, 0 for free format
    uint32_t bitRateIndex = 0;
    uint32_t privateBit = 0;
    uint16_t emphasis = 0;
    uint16_t paddingBytes = 0;
    int64_t firstFramePosition = 0;  // input bytes consumed before the first header since the reset
    int64_t framePosition = 0;       // input bytes consumed before this header since the reset
    int64_t vbrFrames = 0;           // the last three only for a frame with a VBR tag
    int32_t vbrEncoderDelay = 0;
    int32_t vbrEncoderPadding = 0;
};

class Decoder {
public:
    static constexpr uint32_t kMaxPendingInput = 1u << 20;

    // The caller owns the decoder. `preset` (usually null) seeds the stream parameters that
    // ResetDecoder(true) resynchronises on.
    static Decoder* Create(const StreamInfo* preset);

    virtual ~Decoder() = default;

    virtual int Append(const void* data, unsigned int size) = 0;

    // Interleaved samples in the stream's own channel layout. Capacity and produced count in
    // sample values (all channels together); `clipped` counts samples that had to be limited.
    virtual int Decode(const void* data, unsigned int size, short* out, unsigned int capacity,
                       unsigned int& produced, unsigned int& clipped) = 0;
    virtual int Decode(const void* data, unsigned int size, int* out, unsigned int capacity,
                       unsigned int& produced, unsigned int& clipped) = 0;
    virtual int Decode(const void* data, unsigned int size, float* out, unsigned int capacity,
                       unsigned int& produced) = 0;
    virtual int Decode(const void* data, unsigned int size, double* out, unsigned int capacity,
                       unsigned int& produced) = 0;
    // Always two interleaved channels (mono duplicated); capacity and count in sample pairs.
    virtual int Decode2(const void* data, unsigned int size, short* out, unsigned int capacity,
                        unsigned int& produced, unsigned int& clipped) = 0;
    virtual int Decode2(const void* data, unsigned int size, int* out, unsigned int capacity,
                        unsigned int& produced, unsigned int& clipped) = 0;
    virtual int Decode2(const void* data, unsigned int size, float* out, unsigned int capacity,
                        unsigned int& produced) = 0;
    virtual int Decode2(const void* data, unsigned int size, double* out, unsigned int capacity,
                        unsigned int& produced) = 0;

    // Consumes the next frame without synthesis.
    virtual int SkipFrame(const void* data, unsigned int size) = 0;
    // Finds the first place where `count` frames (3 when count <= 1) follow each other without a
    // gap; `offset` is that place in the buffer. Resets the decoder.
    virtual int DetectFrame(const void* data, unsigned int size, unsigned int& offset, unsigned int count) = 0;
    // How many earlier frames hold main data of the current Layer III frame (0 for other layers).
    virtual int AudioPrecedesFrames() = 0;
    // Drops buffered input and the output form. With `keepFormat` false the stream parameters
    // go too and the next frame is a first frame; with true the decoder resynchronises on
    // headers of the stream it knows.
    virtual void ResetDecoder(bool keepFormat) = 0;
    virtual const StreamInfo& GetInfo() const = 0;
    // Frames that the synthesis library refused or that decoded beyond twice full scale: none of
    // them was handed on (silence took the place of those inside a stream). Any thread.
    virtual uint64_t GetDamagedFrames() const = 0;
    virtual const VbrTagData& GetVbrTagData() const = 0;
};

// "MPEG 1.0 layer III 44100Hz joint-stereo 128Kbps". Always true.
bool Info2String(const StreamInfo& info, std::string& text);

}  // namespace MPEG
