/*
 * Encodes PCM to MPEG Layer III through the LAME library, behind the Encoder interface. InitStream
 * limits a copy of the settings and opens the library handle; Encode, Encode2 and Flush then feed
 * it, and Finish sets the byte count and maps each library result to a code. When the VBR tag is
 * asked for, Layer3RewriteTagFrame is applied to the first output and again to the finished tag
 * frame. That finished frame can be had only between a successful Flush and CloseStream, because
 * GetVbrTagFrame needs both the flushed state and the open handle.
 */
#include <lame.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "mpeg/encoder-impl.h"
#include "mpeg/frame-header.h"
#include "os/SingleInitAndSingleTerm.h"

namespace MPEG {

namespace {

os::sync::SingleInitAndSingleTerm encoder3_initerm_singleton;

class Layer3LibraryInitTerm {
public:
    Layer3LibraryInitTerm() { encoder3_initerm_singleton.CallOnceFirstTime([] {}); }
    ~Layer3LibraryInitTerm() { encoder3_initerm_singleton.CallOnceLastTime([] {}); }
    Layer3LibraryInitTerm(const Layer3LibraryInitTerm&) = delete;
    Layer3LibraryInitTerm& operator=(const Layer3LibraryInitTerm&) = delete;
};
// Holds the library from program start to exit, besides the hold that each encoder has in _holder.
const Layer3LibraryInitTerm layer3_library_holder;

// Copied into the tag with a fixed length of 9, so a replacement must have exactly nine
// characters.
constexpr char kLayer3EncoderText[] = "BRAMO_2.0";

// -2 becomes 0, -1 becomes 2 and other negatives 1. The methods below pass -3 for a closed stream,
// which is also LAME's code for an encoder without initialised parameters, and so report 1.
int Layer3Code(int result) {
    if (result >= 0) {
        return 3;
    }
    return result == -2 ? 0 : (result == -1 ? 2 : 1);
}

// Puts this system's encoder text into a VBR tag frame and recomputes the tag's checksum.
void Layer3RewriteTagFrame(unsigned char* frame, size_t size) {
    FrameHeader header;
    VbrTagData tag;
    // ParseFrameHeader is given no size, so the 4-byte test must come first. Output without a
    // readable header or an encoder tag is left as it is.
    if (size < 4 || !ParseFrameHeader(frame, header) || !ReadVbrTag(header, frame, size, tag) || !tag.hasEncoderTag) {
        return;
    }
    // The checksum is the last two bytes of the 36-byte encoder tag: with the tag at offset 156 it
    // lies at 190 and 191. A frame too short to hold it is not changed at all.
    const size_t crcAt = tag.encoderTagOffset + 34;
    if (crcAt + 2 > size) {
        return;
    }
    // The text goes in before the checksum is computed, because the checksum covers the frame up
    // to crcAt, text included.
    std::memcpy(frame + tag.encoderTagOffset, kLayer3EncoderText, 9);
    const uint16_t crc = EncoderTagCrc16(frame, crcAt);
    // High byte first: 0x1234 is stored as 0x12, 0x34.
    frame[crcAt] = static_cast<unsigned char>(crc >> 8);
    frame[crcAt + 1] = static_cast<unsigned char>(crc & 0xFF);
}

class implEncoderLayer3 final : public Encoder {
public:
    explicit implEncoderLayer3(const EncoderSettings& settings) : _settings(settings) {}
    ~implEncoderLayer3() override { CloseStream(); }

    int InitStream() override;
    void CloseStream() override {
        if (_flags != nullptr) {
            lame_close(_flags);
            _flags = nullptr;
        }
        _open = false;
    }
    uint32_t GetOutputBufferSize(unsigned int samples) override;

    int Encode(const short* pcm, unsigned int n, unsigned char* out, unsigned int cap, unsigned int& produced) override {
        // The library's interleaved call reads left and right pairs, so mono input takes the
        // planar call with the same pointer for both sides. The float and double forms do the
        // same.
        if (_channels == 1) {
            return Finish(_open ? lame_encode_buffer(_flags, pcm, pcm, int(n), out, int(cap)) : -3, out, produced);
        }
        return Finish(_open ? lame_encode_buffer_interleaved(_flags, const_cast<short*>(pcm), int(n), out, int(cap)) : -3,
                      out, produced);
    }
    int Encode(const int* pcm, unsigned int n, unsigned char* out, unsigned int cap, unsigned int& produced) override {
        return EncodeWide(pcm, nullptr, n, true, out, cap, produced);
    }
    int Encode(const float* pcm, unsigned int n, unsigned char* out, unsigned int cap, unsigned int& produced) override {
        if (_channels == 1) {
            return Finish(_open ? lame_encode_buffer_ieee_float(_flags, pcm, pcm, int(n), out, int(cap)) : -3, out, produced);
        }
        return Finish(_open ? lame_encode_buffer_interleaved_ieee_float(_flags, pcm, int(n), out, int(cap)) : -3, out,
                      produced);
    }
    int Encode(const double* pcm, unsigned int n, unsigned char* out, unsigned int cap, unsigned int& produced) override {
        if (_channels == 1) {
            return Finish(_open ? lame_encode_buffer_ieee_double(_flags, pcm, pcm, int(n), out, int(cap)) : -3, out, produced);
        }
        return Finish(_open ? lame_encode_buffer_interleaved_ieee_double(_flags, pcm, int(n), out, int(cap)) : -3, out,
                      produced);
    }
    int Encode2(const short* l, const short* r, unsigned int n, unsigned char* out, unsigned int cap,
                unsigned int& produced) override {
        // Without a right channel the left one serves for both sides, as in the other Encode2
        // forms.
        return Finish(_open ? lame_encode_buffer(_flags, l, r != nullptr ? r : l, int(n), out, int(cap)) : -3, out,
                      produced);
    }
    int Encode2(const int* l, const int* r, unsigned int n, unsigned char* out, unsigned int cap,
                unsigned int& produced) override {
        return EncodeWide(l, r, n, false, out, cap, produced);
    }
    int Encode2(const float* l, const float* r, unsigned int n, unsigned char* out, unsigned int cap,
                unsigned int& produced) override {
        return Finish(_open ? lame_encode_buffer_ieee_float(_flags, l, r != nullptr ? r : l, int(n), out, int(cap)) : -3,
                      out, produced);
    }
    int Encode2(const double* l, const double* r, unsigned int n, unsigned char* out, unsigned int cap,
                unsigned int& produced) override {
        return Finish(_open ? lame_encode_buffer_ieee_double(_flags, l, r != nullptr ? r : l, int(n), out, int(cap)) : -3,
                      out, produced);
    }
    int Flush(unsigned char* out, unsigned int cap, unsigned int& produced) override {
        const int code = Finish(_open ? lame_encode_flush(_flags, out, int(cap)) : -3, out, produced);
        // Unlocks GetVbrTagFrame; a failed flush locks it again.
        _flushed = code == 3;
        return code;
    }
    int GetVbrTagFrame(unsigned char* out, unsigned int cap, unsigned int& produced) override;
    const EncoderSettings& GetSettings() const override { return _settings; }

private:
    // The first bytes of a stream with the VBR tag are the tag frame: it carries our text too.
    int Finish(int result, unsigned char* out, unsigned int& produced) {
        produced = result >= 0 ? static_cast<unsigned int>(result) : 0;
        // The library may buffer input and return 0 bytes, so the flag waits for the first call
        // that yields output. Clearing it then leaves later audio frames alone.
        if (produced > 0 && _patchFirstFrame) {
            _patchFirstFrame = false;
            Layer3RewriteTagFrame(out, produced);
        }
        return Layer3Code(result);
    }

    // 24-bit samples in 32-bit integers, widened to the library's full 32-bit scale in chunks.
    int EncodeWide(const int* first, const int* second, unsigned int samples, bool interleaved, unsigned char* out,
                   unsigned int capacity, unsigned int& produced);

    Layer3LibraryInitTerm _holder;
    EncoderSettings _settings;
    lame_global_flags* _flags = nullptr;
    bool _open = false;
    bool _patchFirstFrame = false;
    bool _flushed = false;
    // Channels of the input as set by InitStream; Encode and EncodeWide choose the sample layout
    // by it.
    int _channels = 2;
    int _left[impl::kEncoderChunkFrames] = {};
    int _right[impl::kEncoderChunkFrames] = {};
};

int implEncoderLayer3::EncodeWide(const int* first, const int* second, unsigned int samples, bool interleaved,
                                  unsigned char* out, unsigned int capacity, unsigned int& produced) {
    produced = 0;
    if (!_open) {
        return Layer3Code(-3);
    }
    // Moves 24-bit values to the top of 32 bits: 1 gives 256, 8388607 gives 2147483392. Without
    // the limits 8388608 would wrap to the most negative value. The shift is done unsigned because
    // shifting a negative int left is undefined before C++20.
    const auto widen = [](int v) {
        const int limited = std::clamp(v, -8388608, 8388607);
        return static_cast<int>(static_cast<unsigned>(limited) << 8);
    };
    // Kept apart from produced, so that an error return leaves produced at 0 whatever earlier
    // chunks wrote.
    unsigned int total = 0;
    for (unsigned done = 0; done < samples;) {
        const unsigned n = std::min(impl::kEncoderChunkFrames, samples - done);
        for (unsigned i = 0; i < n; ++i) {
            if (interleaved) {
                // With two channels, sample 5 is read from indices 10 and 11; with one channel it
                // is index 5, copied to both sides.
                _left[i] = widen(first[size_t(done + i) * _channels]);
                _right[i] = _channels == 2 ? widen(first[size_t(done + i) * 2 + 1]) : _left[i];
            } else {
                _left[i] = widen(first[done + i]);
                _right[i] = second != nullptr ? widen(second[done + i]) : _left[i];
            }
        }
        unsigned int chunk = 0;
        // Finish gets the start of this chunk's output, so a pending tag rewrite works on the
        // first bytes written.
        const int code = Finish(lame_encode_buffer_int(_flags, _left, _right, int(n), out + total, int(capacity - total)),
                                out + total, chunk);
        if (code != 3) {
            return code;
        }
        total += chunk;
        done += n;
    }
    produced = total;
    return 3;
}

uint32_t implEncoderLayer3::GetOutputBufferSize(unsigned int samples) {
    if (samples == 0) {
        return 7200;
    }
    const EncoderSettings& s = _settings;
    uint64_t rate = s.bitRate;
    if (s.flags & EncoderFlag::VariableBitRate) {
        // VBR is sized by its maximum. A maximum of 0 leaves rate at 0, and the size is then based
        // on 320 kbit/s, or 160 up to 24000 Hz.
        rate = s.topBitRate;
    } else if (s.flags & EncoderFlag::AverageBitRate) {
        // Single frames may exceed the mean, so twice the mean is allowed for: 128 counts as 256.
        rate = 2ull * s.bitRate;
    }
    const uint64_t r = s.outputSampleRate != 0 ? s.outputSampleRate : s.sampleRate;
    const uint64_t bits = rate != 0 ? uint64_t(samples) * rate * 1000 : uint64_t(samples) * (r <= 24000 ? 160000 : 320000);
    // For 1152 samples at a constant 192 kbit/s and 44100 Hz, 221184000 / 44100 is 5015 bits, or
    // 626 bytes, and 7826 with the reserve. A sample rate of 0 skips the division.
    return static_cast<uint32_t>((r != 0 ? bits / r : bits) / 8 + 7200);
}

int implEncoderLayer3::GetVbrTagFrame(unsigned char* out, unsigned int cap, unsigned int& produced) {
    produced = 0;
    if (!_open || !_flushed || (_settings.flags & EncoderFlag::WriteVbrTag) == 0) {
        return 2;
    }
    const size_t size = lame_get_lametag_frame(_flags, out, cap);
    // When the buffer is too small the library returns the size it needs, so a size above cap is a
    // failure and not a byte count.
    if (size == 0 || size > cap) {
        return 2;
    }
    Layer3RewriteTagFrame(out, size);
    produced = static_cast<unsigned int>(size);
    return 3;
}

// Returns 1 for more than two channels, a maximum without VBR, a negative scale, or when lame_init
// gives no handle. Only the local copy s is adjusted; _settings stays as given.
int implEncoderLayer3::InitStream() {
    CloseStream();
    EncoderSettings s = _settings;
    const bool vbr = (s.flags & EncoderFlag::VariableBitRate) != 0;
    if (s.channels > 2 || (s.topBitRate != 0 && !vbr) || s.scale < 0) {
        return 1;
    }
    s.bitRate = std::clamp<uint32_t>(s.bitRate, 8, 320);
    // bitRate serves as the VBR minimum further down, so the maximum may not lie below it; a
    // maximum of 0 becomes bitRate.
    if (vbr) {
        s.topBitRate = std::max(s.topBitRate, s.bitRate);
    }
    s.tuningA = std::min<uint32_t>(s.tuningA, 9);
    s.tuningB = std::min<uint32_t>(s.tuningB, 9);

    _flags = lame_init();
    if (_flags == nullptr) {
        return 1;
    }
    _open = true;
    // A reopened stream has no finished tag frame yet, whatever the previous one reached.
    _flushed = false;
    // The settings from here on take effect through lame_init_params at the end, so new ones
    // belong before that call.
    lame_set_in_samplerate(_flags, int(s.sampleRate));
    lame_set_out_samplerate(_flags, int(s.outputSampleRate != 0 ? s.outputSampleRate : s.sampleRate));
    int channels = 2;
    MPEG_mode mode = STEREO;
    switch (s.mode) {
    case 2: mode = STEREO; lame_set_force_ms(_flags, 1); break;
    case 3: mode = MONO; channels = 1; break;
    case 1: mode = JOINT_STEREO; break;
    default: mode = STEREO; break;
    }
    if (s.channels != 0) {
        channels = int(s.channels);
    }
    _channels = channels;
    lame_set_num_channels(_flags, channels);
    lame_set_mode(_flags, mode);
    lame_set_brate(_flags, int(s.bitRate));
    lame_set_quality(_flags, int(s.tuningA));
    // VBR is tested first and wins when the VBR and ABR flags are both set.
    if (vbr) {
        lame_set_VBR(_flags, (s.flags & EncoderFlag::VbrMethodRh) ? vbr_rh : vbr_mtrh);
        lame_set_VBR_q(_flags, int(s.tuningB));
        if (s.topBitRate != 0) {
            lame_set_VBR_max_bitrate_kbps(_flags, int(s.topBitRate));
        }
        lame_set_VBR_min_bitrate_kbps(_flags, int(s.bitRate));
        // This flag and the hard minimum are read for VBR streams only.
        if (s.flags & EncoderFlag::NoBitReservoir) {
            lame_set_disable_reservoir(_flags, 1);
        }
        if (s.flags & EncoderFlag::VbrHardMinimum) {
            lame_set_VBR_hard_min(_flags, 1);
        }
    } else if (s.flags & EncoderFlag::AverageBitRate) {
        lame_set_VBR(_flags, vbr_abr);
        lame_set_VBR_mean_bitrate_kbps(_flags, int(s.bitRate));
    } else {
        lame_set_VBR(_flags, vbr_off);
    }
    lame_set_strict_ISO(_flags, (s.flags & EncoderFlag::StrictIso) ? 1 : 0);
    lame_set_copyright(_flags, (s.flags & EncoderFlag::Copyright) ? 1 : 0);
    lame_set_original(_flags, (s.flags & EncoderFlag::Original) ? 1 : 0);
    lame_set_extension(_flags, (s.flags & EncoderFlag::Private) ? 1 : 0);
    lame_set_error_protection(_flags, (s.flags & EncoderFlag::ErrorProtection) ? 1 : 0);
    const bool tag = (s.flags & EncoderFlag::WriteVbrTag) != 0;
    lame_set_bWriteVbrTag(_flags, tag ? 1 : 0);
    // Makes Finish rewrite the first output, which holds a tag frame only when the tag is switched
    // on.
    _patchFirstFrame = tag;
    const bool id3 = (s.flags & EncoderFlag::WriteId3Tags) != 0;
    lame_set_write_id3tag_automatic(_flags, id3 ? 1 : 0);
    lame_set_scale(_flags, float(s.scale));
    lame_set_emphasis(_flags, 0);
    if (id3) {
        // id3tag_init resets the tag, so it must precede the calls that fill it.
        id3tag_init(_flags);
        id3tag_add_v2(_flags);
        // LAME takes a field as its frame name, an equals sign and the text; TSSE is the ID3v2
        // frame for encoder software and settings.
        const std::string settingsText = std::string("TSSE=Bramo MPEG audio encoder ") + get_lame_os_bitness() +
                                         " version " + get_lame_version() + " (" + s.id3WebAddress + ")";
        id3tag_set_fieldvalue(_flags, settingsText.c_str());
    }
    (void)lame_init_params(_flags);
    return 3;
}

}  // namespace

// Null when the memory for the object is refused; as with Layer II, the stream is opened later by
// InitStream.
Encoder* impl::NewLayer3Encoder(const EncoderSettings& settings) {
    return new (std::nothrow) implEncoderLayer3(settings);
}

}  // namespace MPEG
