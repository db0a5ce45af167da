/*
 * Encodes PCM to MPEG Layer II through the twolame library, behind the Encoder interface.
 * InitStream checks and limits a copy of the settings, then configures a library handle; the
 * encode calls and Flush reach the library only while that handle is open. 16-bit and float input
 * goes straight to the library, while 24-bit integers and doubles pass through EncodeConverted and
 * the object's scratch buffers. Library results become the interface's codes and byte counts
 * through Finish and Layer2Code.
 */
#include <twolame.h>

#include <algorithm>
#include <new>

#include "mpeg/encoder-impl.h"
#include "os/SingleInitAndSingleTerm.h"

namespace MPEG {

namespace {

os::sync::SingleInitAndSingleTerm encoder2_initerm_singleton;

// Layer II's library builds its tables per stream; the hold only marks the library's users.
class Layer2LibraryInitTerm {
public:
    Layer2LibraryInitTerm() { encoder2_initerm_singleton.CallOnceFirstTime([] {}); }
    ~Layer2LibraryInitTerm() { encoder2_initerm_singleton.CallOnceLastTime([] {}); }
    // A copy would run the last-time call in its destructor without a matching first-time call.
    Layer2LibraryInitTerm(const Layer2LibraryInitTerm&) = delete;
    Layer2LibraryInitTerm& operator=(const Layer2LibraryInitTerm&) = delete;
};
// Defined after the singleton, so it is constructed later and destroyed earlier; both of its calls
// find the singleton alive.
const Layer2LibraryInitTerm layer2_library_holder;

// A byte count, 0 included, becomes 3; -2 becomes 2; other negatives become 1, among them the -1
// that the methods below pass for a closed stream.
int Layer2Code(int result) {
    if (result >= 0) {
        return 3;
    }
    return result == -2 ? 2 : 1;
}

class implEncoderLayer2 final : public Encoder {
public:
    explicit implEncoderLayer2(const EncoderSettings& settings) : _settings(settings) {}
    ~implEncoderLayer2() override { CloseStream(); }

    int InitStream() override;
    // May be called repeatedly: the null test keeps a handle from being closed twice. The
    // destructor and InitStream rely on this.
    void CloseStream() override {
        if (_options != nullptr) {
            twolame_close(&_options);
            _options = nullptr;
        }
        _open = false;
    }
    uint32_t GetOutputBufferSize(unsigned int samples) override {
        // Counts frames of 1152 samples, rounded up, plus four to spare: 1152 samples give 5
        // frames, 1153 give 6. Each frame is taken as 2048 bytes while there is no handle or it
        // reports no length.
        const uint64_t frames = samples == 0 ? 5 : (uint64_t(samples) + 1151) / 1152 + 4;
        const int length = _options != nullptr ? twolame_get_framelength(_options) : 0;
        return static_cast<uint32_t>(frames * (length > 0 ? uint64_t(length) : 2048));
    }

    int Encode(const short* pcm, unsigned int n, unsigned char* out, unsigned int cap, unsigned int& produced) override {
        return Finish(_open ? twolame_encode_buffer_interleaved(_options, pcm, int(n), out, int(cap)) : -1, produced);
    }
    int Encode(const int* pcm, unsigned int n, unsigned char* out, unsigned int cap, unsigned int& produced) override {
        // A plain nullptr would keep the compiler from deducing T for the second parameter; the
        // cast gives it the type of pcm.
        return EncodeConverted(pcm, decltype(pcm)(nullptr), n, true, out, cap, produced);
    }
    int Encode(const float* pcm, unsigned int n, unsigned char* out, unsigned int cap, unsigned int& produced) override {
        return Finish(_open ? twolame_encode_buffer_float32_interleaved(_options, pcm, int(n), out, int(cap)) : -1,
                      produced);
    }
    int Encode(const double* pcm, unsigned int n, unsigned char* out, unsigned int cap, unsigned int& produced) override {
        return EncodeConverted(pcm, decltype(pcm)(nullptr), n, true, out, cap, produced);
    }
    int Encode2(const short* l, const short* r, unsigned int n, unsigned char* out, unsigned int cap,
                unsigned int& produced) override {
        return Finish(_open ? twolame_encode_buffer(_options, l, r, int(n), out, int(cap)) : -1, produced);
    }
    int Encode2(const int* l, const int* r, unsigned int n, unsigned char* out, unsigned int cap,
                unsigned int& produced) override {
        return EncodeConverted(l, r, n, false, out, cap, produced);
    }
    int Encode2(const float* l, const float* r, unsigned int n, unsigned char* out, unsigned int cap,
                unsigned int& produced) override {
        return Finish(_open ? twolame_encode_buffer_float32(_options, l, r, int(n), out, int(cap)) : -1, produced);
    }
    int Encode2(const double* l, const double* r, unsigned int n, unsigned char* out, unsigned int cap,
                unsigned int& produced) override {
        return EncodeConverted(l, r, n, false, out, cap, produced);
    }
    int Flush(unsigned char* out, unsigned int cap, unsigned int& produced) override {
        return Finish(_open ? twolame_encode_flush(_options, out, int(cap)) : -1, produced);
    }
    int GetVbrTagFrame(unsigned char*, unsigned int, unsigned int& produced) override {
        produced = 0;
        return 2;
    }
    const EncoderSettings& GetSettings() const override { return _settings; }

private:
    static int Finish(int result, unsigned int& produced) {
        produced = result >= 0 ? static_cast<unsigned int>(result) : 0;
        return Layer2Code(result);
    }
    // Scales by 2^-23, so 24-bit full scale becomes ±1.0: 4194304 gives 0.5 and -8388608 gives
    // -1.0.
    static float ToFloat(int v) { return static_cast<float>(v * (1.0 / 8388608.0)); }
    static float ToFloat(double v) { return static_cast<float>(v); }

    // The forms the library has no entry point for go through float in fixed chunks.
    template <typename T>
    int EncodeConverted(const T* first, const T* second, unsigned int samples, bool interleaved, unsigned char* out,
                        unsigned int capacity, unsigned int& produced) {
        produced = 0;
        if (!_open) {
            return Finish(-1, produced);
        }
        const unsigned channels = static_cast<unsigned>(std::max(1, twolame_get_num_channels(_options)));
        for (unsigned done = 0; done < samples;) {
            // 3000 samples per channel go out as 1152, 1152 and 696. With 0 samples the loop is
            // skipped and the result is 3 with no bytes.
            const unsigned n = std::min(impl::kEncoderChunkFrames, samples - done);
            int result = 0;
            if (interleaved) {
                for (unsigned i = 0; i < n * channels; ++i) {
                    _left[i] = ToFloat(first[size_t(done) * channels + i]);
                }
                // Each chunk is written behind the bytes of the earlier ones, and the capacity
                // offered shrinks by the same amount.
                result = twolame_encode_buffer_float32_interleaved(_options, _left, int(n), out + produced,
                                                                   int(capacity - produced));
            } else {
                for (unsigned i = 0; i < n; ++i) {
                    _left[i] = ToFloat(first[done + i]);
                    _right[i] = second != nullptr ? ToFloat(second[done + i]) : _left[i];
                }
                result = twolame_encode_buffer_float32(_options, _left, _right, int(n), out + produced,
                                                       int(capacity - produced));
            }
            if (result < 0) {
                // Bytes of earlier chunks are dropped from the count, since an error code goes
                // with 0 bytes.
                produced = 0;
                return Layer2Code(result);
            }
            produced += static_cast<unsigned int>(result);
            done += n;
        }
        return 3;
    }

    // Declared first, hence destroyed last: the hold outlasts the stream that the destructor body
    // closes.
    Layer2LibraryInitTerm _holder;
    EncoderSettings _settings;
    twolame_options* _options = nullptr;
    bool _open = false;
    // Also takes a whole chunk of interleaved pairs, hence the factor 2; InitStream's limit of two
    // channels keeps the index in range.
    float _left[impl::kEncoderChunkFrames * 2] = {};
    float _right[impl::kEncoderChunkFrames] = {};
};

// Returns 1 for refused settings or when twolame_init yields no handle. Only the local copy s is
// adjusted, so GetSettings keeps returning what the caller gave and a later InitStream starts from
// the same values.
int implEncoderLayer2::InitStream() {
    CloseStream();
    EncoderSettings s = _settings;
    const bool rateOk = s.sampleRate == 44100 || s.sampleRate == 48000 || s.sampleRate == 32000 ||
                        s.sampleRate == 22050 || s.sampleRate == 24000 || s.sampleRate == 16000;
    // No resampling: the output rate must be 0 or equal to the input rate. A scale of 0 passes.
    if ((s.outputSampleRate != 0 && s.outputSampleRate != s.sampleRate) || !rateOk || s.scale < 0) {
        return 1;
    }
    // Limits the range only: at 44100 Hz 500 becomes 384, while 100 stays 100.
    s.bitRate = s.sampleRate >= 32000 ? std::clamp<uint32_t>(s.bitRate, 32, 384) : std::clamp<uint32_t>(s.bitRate, 8, 160);
    const bool vbr = (s.flags & EncoderFlag::VariableBitRate) != 0;
    const bool abr = (s.flags & EncoderFlag::AverageBitRate) != 0;
    if (vbr) {
        // Keeps the maximum from lying below bitRate; a topBitRate of 0 becomes bitRate itself.
        s.topBitRate = std::max(s.topBitRate, s.bitRate);
        if (abr) {
            return 1;
        }
    } else if (abr || s.topBitRate != 0) {
        return 1;
    }
    if (s.channels > 2) {
        return 1;
    }
    s.tuningA = std::min<uint32_t>(s.tuningA, 100);
    s.tuningB = std::min<uint32_t>(s.tuningB, 20);

    _options = twolame_init();
    if (_options == nullptr) {
        return 1;
    }
    _open = true;
    twolame_set_verbosity(_options, 0);
    twolame_set_in_samplerate(_options, int(s.sampleRate));
    twolame_set_out_samplerate(_options, int(s.outputSampleRate != 0 ? s.outputSampleRate : s.sampleRate));
    int channels = 2;
    TWOLAME_MPEG_mode mode = TWOLAME_STEREO;
    switch (s.mode) {
    case 2: mode = TWOLAME_DUAL_CHANNEL; break;
    case 3: mode = TWOLAME_MONO; channels = 1; break;
    case 1: mode = TWOLAME_JOINT_STEREO; break;
    default: mode = TWOLAME_STEREO; break;
    }
    // An explicit count overrides the one the mode implies, so mode 3 with channels 2 takes
    // two-channel input.
    if (s.channels != 0) {
        channels = int(s.channels);
    }
    twolame_set_num_channels(_options, channels);
    twolame_set_mode(_options, mode);
    twolame_set_bitrate(_options, int(s.bitRate));
    twolame_set_psymodel(_options, 3);
    // Quick mode reuses the psychoacoustic result over several frames. A count of 1 would reuse
    // nothing, so tuningA is raised by one: 1 gives 2, 100 gives 101, and 0 turns the mode off.
    twolame_set_quick_mode(_options, s.tuningA != 0 ? 1 : 0);
    if (s.tuningA != 0) {
        twolame_set_quick_count(_options, int(s.tuningA + 1));
    }
    twolame_set_padding(_options, TWOLAME_PAD_NO);
    if (vbr) {
        twolame_set_VBR(_options, 1);
        if (s.topBitRate != 0) {
            twolame_set_VBR_max_bitrate_kbps(_options, int(s.topBitRate));
        }
        twolame_set_VBR_level(_options, float(s.tuningB));
    } else {
        twolame_set_VBR(_options, 0);
    }
    twolame_set_copyright(_options, (s.flags & EncoderFlag::Copyright) ? 1 : 0);
    twolame_set_original(_options, (s.flags & EncoderFlag::Original) ? 1 : 0);
    twolame_set_error_protection(_options, (s.flags & EncoderFlag::ErrorProtection) ? 1 : 0);
    twolame_set_scale(_options, float(s.scale));
    twolame_set_emphasis(_options, TWOLAME_EMPHASIS_N);
    (void)twolame_init_params(_options);
    return 3;
}

}  // namespace

// Null when the memory for the object is refused. The stream is still closed; Create calls
// InitStream before handing the object out.
Encoder* impl::NewLayer2Encoder(const EncoderSettings& settings) {
    return new (std::nothrow) implEncoderLayer2(settings);
}

}  // namespace MPEG
