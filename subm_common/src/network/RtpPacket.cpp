/*
 * Converts between float audio and the 16-bit little-endian or 24-bit big-endian samples of RTP
 * packets, and creates and sizes such packets. The payload type leads the way: the tables turn it
 * into a rate, a channel count and bytes per sample, and RtpRange uses the last two to clip a
 * request to the frames the packet holds. Contiguous floats go to rtp_kernels first, and the
 * routines here continue from the sample where those stopped, so both have to clip and round
 * alike. No state is kept between calls.
 */
#include "network/RtpPacket.h"

#include <bit>
#include <cstring>

#include "network/RtpSampleKernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Network {

namespace rtp_packet_impl {

constexpr int kRtpFirstType = 72;
constexpr int kRtpTypeCount = 54;
constexpr size_t kRtpMaxDatagram = 1472;

// Indexed by type - 72; a zero rate and channel count marks a number that is not audio (or,
// for 80 and 81, audio without a PCM description).
constexpr uint16_t kRtpRates[kRtpTypeCount] = {
    48000, 0,     44100, 0,     0,     0,     0,     0,     0,     0,      // 72..81
    0,     0,     16000, 0,     16000, 0,     48000, 0,     16000, 48000,  // 82..91
    16000, 48000, 16000, 48000, 16000, 48000, 16000, 48000, 48000, 44100,  // 92..101
    16000, 16000, 16000, 16000, 16000, 16000, 48000, 48000, 48000, 32000,  // 102..111
    32000, 32000, 16000, 32000, 48000, 16000, 32000, 48000, 16000, 32000,  // 112..121
    48000, 16000, 32000, 48000,                                            // 122..125
};
constexpr uint8_t kRtpChannels[kRtpTypeCount] = {
    2,  0,   2,  0,  0,   0,   0,  0,  0,  0,   // 72..81
    0,  0,   17, 0,  1,   0,   17, 0,  64, 64,  // 82..91
    128, 128, 2, 2,  4,   4,   6,  6,  2,  2,   // 92..101
    5,  9,   13, 16, 17,  1,   17, 16, 1,  17,  // 102..111
    16, 1,   96, 96, 96,  8,   8,  8,  24, 24,  // 112..121
    24, 32,  32, 32,                            // 122..125
};
// Bit n stands for type 72 + n.
constexpr uint64_t kRtpAudioBits = 0x3ffffffffd5305ull;
// Types 80 and 81 are in the audio set but in neither size set, so they have 0 bytes per sample
// and the channel functions treat them as holding no frames.
constexpr uint64_t kRtpTwoByteBits = 0x3fffffcffd5000ull;
constexpr uint64_t kRtpThreeByteBits = 0x30000005ull;
// Bits 0, 2, 12, 14 and 16: types 72, 74, 84, 86 and 88, the ones ConvertToStandard maps to other
// numbers.
constexpr uint64_t kRtpLegacyBits = 0x15005ull;

inline bool RtpTypeBit(uint64_t set, int type) {
    // The range is tested before the shift, because shifting by a negative count or by 64 and more
    // is undefined.
    return type >= kRtpFirstType && type < kRtpFirstType + kRtpTypeCount && ((set >> (type - kRtpFirstType)) & 1u) != 0;
}

// The 16-bit payload is little-endian and is copied as host integers.
static_assert(std::endian::native == std::endian::little);

// The largest positive code reads back as exactly 1.0, so the most negative one, -32768, comes out
// slightly below -1.0. Readers must not assume a strict [-1, 1] range.
constexpr float kRtpRead16Scale = 1.0f / 32767.0f;
constexpr float kRtpRead24Scale = 1.0f / 8388607.0f;
// Samples converted per pass before their bytes are stored.
constexpr uint32_t kRtpBlock = 64;

// Float to sample: clip to [-1, 1] (NaN becomes silence rather than whatever the cast would
// make of it), scale in double precision, truncate. The compiler does not turn the clipping
// into vector code by itself, so x86-64 gets it written out with SSE2 (four samples a step).
inline float RtpClip(float x) {
    // Only NaN compares unequal to itself.
    float c = x == x ? x : 0.0f;
    c = c < -1.0f ? -1.0f : c;
    return c > 1.0f ? 1.0f : c;
}
#if defined(__SSE2__)
// Four clipped floats as four truncated int32 of (double) x * scale.
inline __m128i RtpScaleClipped4(__m128 c, double scale) {
    const __m128d s = _mm_set1_pd(scale);
    // The conversion to double takes just the two low floats, so the upper pair is moved down for
    // the second half and the two results are joined in their original order.
    const __m128i lo = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(c), s));
    const __m128i hi = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(c, c)), s));
    return _mm_unpacklo_epi64(lo, hi);
}
inline __m128 RtpClip4(__m128 x) {
    // Comparing x with itself gives an all-zero mask in a NaN lane, and the AND turns that lane
    // into 0.0 before the limits are applied.
    x = _mm_and_ps(x, _mm_cmpord_ps(x, x));
    return _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f));
}
#endif
inline void RtpTo16(const float* src, size_t step, int32_t* out, uint32_t n) {
    uint32_t k = 0;
#if defined(__SSE2__)
    // Whole groups of four go through SSE2 and the loop below finishes the rest: of 10 samples, 8
    // and then 2. With any other step that loop does them all. Both truncate, so 0.5 becomes
    // 16383.5 and then 16383.
    if (step == 1)
        for (; k + 4 <= n; k += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), RtpScaleClipped4(RtpClip4(_mm_loadu_ps(src + k)), 32767.0));
#endif
    for (; k < n; ++k)
        out[k] = int32_t(double(RtpClip(src[k * step])) * 32767.0);
}
// -1.0 and below take the most negative code.
inline void RtpTo24(const float* src, size_t step, int32_t* out, uint32_t n) {
    uint32_t k = 0;
#if defined(__SSE2__)
    if (step == 1) {
        for (; k + 4 <= n; k += 4) {
            const __m128 c = RtpClip4(_mm_loadu_ps(src + k));
            // A true comparison is a lane of all ones, which is -1 as an integer. Adding it turns
            // -8388607 into -8388608 for samples clipped to -1.0 and leaves the others alone,
            // matching the scalar loop.
            const __m128i atMin = _mm_castps_si128(_mm_cmpeq_ps(c, _mm_set1_ps(-1.0f)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_add_epi32(RtpScaleClipped4(c, 8388607.0), atMin));
        }
    }
#endif
    for (; k < n; ++k) {
        const float c = RtpClip(src[k * step]);
        out[k] = int32_t(double(c) * 8388607.0) - (c == -1.0f ? 1 : 0);
    }
}
// The interleaved writer's 24-bit rule: single precision, -1.0 stays -8388607.
inline void RtpTo24Interleaved(const float* src, size_t, int32_t* out, uint32_t n) {
    // The step is ignored, so the source must be contiguous. The parameter is there only to fit
    // the Convert signature of RtpWriteSamples.
    uint32_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= n; k += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                         _mm_cvttps_epi32(_mm_mul_ps(RtpClip4(_mm_loadu_ps(src + k)), _mm_set1_ps(8388607.0f))));
#endif
    for (; k < n; ++k)
        out[k] = int32_t(RtpClip(src[k]) * 8388607.0f);
}
inline void RtpStore16(uint8_t* p, size_t stride, const int32_t* v, uint32_t n) {
    if (stride == 2) {  // contiguous: the host is little-endian like the payload
        for (uint32_t k = 0; k < n; ++k) {
            const int16_t s = int16_t(v[k]);
            std::memcpy(p + 2 * k, &s, 2);
        }
        return;
    }
    // Interleaved samples go in byte by byte, low byte first, so the other channels' bytes between
    // them are left alone: -2 is 0xFFFE and is stored as FE FF.
    for (uint32_t k = 0; k < n; ++k) {
        const uint16_t s = uint16_t(v[k]);
        p[k * stride] = uint8_t(s);
        p[k * stride + 1] = uint8_t(s >> 8);
    }
}
inline void RtpStore24(uint8_t* p, size_t stride, const int32_t* v, uint32_t n) {
    // The loops and the last store use n - 1, which would wrap for an unsigned zero.
    if (n == 0)
        return;
    if (stride == 3) {
        // Contiguous: one 4-byte store per sample, whose last byte the next sample overwrites;
        // the last sample of the run is stored in 3 bytes so nothing after the run changes.
        for (uint32_t k = 0; k + 1 < n; ++k) {
            // The shift puts the 24 bits on top and the swap brings the highest byte first in
            // memory: 0x123456 is stored as 12 34 56 00, and the next sample overwrites the 00.
            const uint32_t w = __builtin_bswap32(uint32_t(v[k]) << 8);
            std::memcpy(p + 3 * size_t(k), &w, 4);
        }
    } else {
        for (uint32_t k = 0; k + 1 < n; ++k) {
            // Two bytes and then one, because a 4-byte store would spill into the next channel's
            // sample.
            const uint16_t hi = __builtin_bswap16(uint16_t(uint32_t(v[k]) >> 8));
            std::memcpy(p + k * stride, &hi, 2);
            p[k * stride + 2] = uint8_t(v[k]);
        }
    }
    uint8_t* last = p + size_t(n - 1) * stride;
    last[0] = uint8_t(v[n - 1] >> 16);
    last[1] = uint8_t(v[n - 1] >> 8);
    last[2] = uint8_t(v[n - 1]);
}
inline float RtpGet24(const uint8_t* p) {
    // The three bytes are placed at the top of the word so that the arithmetic shift back extends
    // the sign: FF FF FE becomes 0xFFFFFE00 and then -2.
    const int32_t v = int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8)) >> 8;
    return float(v) * kRtpRead24Scale;
}
// Reads 4 bytes where the sample has 3: only where a byte follows inside the payload.
inline float RtpGet24Wide(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    // After the swap the extra fourth byte is the lowest one, and the shift by 8 discards it.
    return float(int32_t(__builtin_bswap32(w)) >> 8) * kRtpRead24Scale;
}

// Converts n samples from src (every step-th float) into the payload at p, stride bytes apart.
template <void (*Convert)(const float*, size_t, int32_t*, uint32_t), void (*Store)(uint8_t*, size_t, const int32_t*, uint32_t)>
void RtpWriteSamples(const float* src, size_t step, uint8_t* p, size_t stride, uint32_t n) {
    int32_t block[kRtpBlock];
    for (uint32_t done = 0; done < n;) {
        // Passes of at most kRtpBlock samples keep the buffer small and on the stack: 150 samples
        // go as 64, 64 and 22.
        const uint32_t m = n - done < kRtpBlock ? n - done : kRtpBlock;
        if (step == 1)  // the usual case: a plain loop the compiler vectorises
            Convert(src + done, 1, block, m);
        else
            Convert(src + size_t(done) * step, step, block, m);
        Store(p + size_t(done) * stride, stride, block, m);
        done += m;
    }
}

// n samples, stride bytes apart, into dst (every step-th float); `end` bounds the payload.
void RtpRead24(const uint8_t* p, size_t stride, float* dst, size_t step, uint32_t n, const uint8_t* end) {
    uint32_t k = 0;
    // The wide read is used as long as its fourth byte lies before `end`. For 10 contiguous
    // samples in 30 bytes, samples 0 to 8 qualify and the last one is read in three single bytes.
    for (; k < n && p + k * stride + 4 <= end; ++k)
        dst[k * step] = RtpGet24Wide(p + k * stride);
    for (; k < n; ++k)
        dst[k * step] = RtpGet24(p + k * stride);
}
void RtpRead16(const uint8_t* p, size_t stride, float* dst, size_t step, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
        int16_t s;
        // Copied rather than read through an int16_t pointer, since nothing guarantees the address
        // is aligned for one.
        std::memcpy(&s, p + k * stride, 2);
        dst[k * step] = float(s) * kRtpRead16Scale;
    }
}

// Where one channel operation works: the payload, its layout and the frames it handles.
struct RtpChanRange {
    uint8_t* base = nullptr;  // first sample handled
    uint32_t bytes = 0;       // bytes per sample
    uint32_t stride = 0;      // bytes per frame
    uint32_t frames = 0;      // frames handled
    const uint8_t* end = nullptr;  // end of the packet's data
};

// Counts of 0 mean "to the end" when zeroIsAll, otherwise nothing.
inline RtpChanRange RtpRange(const Packet& packet, uint32_t channel, uint32_t first, uint32_t count, bool zeroIsAll) {
    // Returned as it stands on every failure, so callers need to test only `frames` before they
    // use the other fields.
    RtpChanRange r;
    const RtpHeader* h = GetHeader(packet);
    if (h == nullptr)
        return r;
    const uint32_t bytes = h->AudioPayloadBytePerSample();
    const uint32_t channels = h->AudioPayloadChannels();
    if (bytes == 0 || channel >= channels)
        return r;
    const uint32_t total = AudioPayloadSmplSize(packet);
    if (first >= total)
        return r;
    // With 48 frames in the packet and first = 40, a count of 20 is cut to 8, and a count of 0
    // gives 8 or nothing depending on zeroIsAll. The limit is compared with total - first because
    // first + count could overflow; the check above keeps that difference positive.
    uint32_t n = count == 0 && zeroIsAll ? total - first : count;
    if (n > total - first)
        n = total - first;
    r.bytes = bytes;
    r.stride = bytes * channels;
    r.frames = n;
    // Frame 2 of channel 1 in a 24-bit stereo packet starts 3 * (1 + 2 * 2) = 15 bytes into the
    // payload. The const is cast away so that readers and writers can share this function; those
    // that write take a non-const Packet.
    r.base = const_cast<uint8_t*>(h->PayloadPtr()) + size_t(bytes) * (channel + size_t(first) * channels);
    r.end = reinterpret_cast<const uint8_t*>(packet.GetDataPtr()) + packet.GetDataSize();
    return r;
}

uint32_t RtpWriteChan(Packet& packet, const float* src, uint32_t channel, uint32_t step, uint32_t first,
                   uint32_t count, bool zeroIsAll) {
    const RtpChanRange r = RtpRange(packet, channel, first, count, zeroIsAll);
    if (r.frames == 0 || src == nullptr)
        return 0;
    // The vector kernels take contiguous source samples in one- and two-channel packets and
    // leave a remainder to the loops below.
    uint32_t done = 0;
    if (step == 1) {
        // The kernels expect the start of the frame and a channel index, so the channel offset
        // that RtpRange added is taken off again.
        uint8_t* frame = r.base - size_t(r.bytes) * channel;
        const uint32_t channels = r.stride / r.bytes;
        done = r.bytes == 2 ? rtp_kernels::Write16(src, frame, channels, channel, r.frames)
                            : rtp_kernels::Write24(src, frame, channels, channel, r.frames);
    }
    // The kernels return how many frames they did. Source and payload move on by that number, and
    // the loops finish the remainder, which is all of it when step is not 1.
    const float* rest = src + size_t(done) * step;
    uint8_t* p = r.base + size_t(done) * r.stride;
    if (r.bytes == 2)
        RtpWriteSamples<RtpTo16, RtpStore16>(rest, step, p, r.stride, r.frames - done);
    else
        RtpWriteSamples<RtpTo24, RtpStore24>(rest, step, p, r.stride, r.frames - done);
    return r.frames;
}

}  // namespace rtp_packet_impl

using namespace rtp_packet_impl;

void RtpHeader::Clear(uint8_t version) {
    std::memset(_b, 0, kSize);
    // The version sits in the top two bits of the first byte: 2 gives 0x80.
    _b[0] = uint8_t(version << 6);
}

bool RtpHeader::IsAudioPayloadType(int type) {
    return RtpTypeBit(kRtpAudioBits, type);
}
uint32_t RtpHeader::AudioSampleRateFromPayloadType(int type) {
    return RtpTypeBit(kRtpAudioBits, type) ? kRtpRates[type - kRtpFirstType] : 0;
}
uint32_t RtpHeader::AudioNumChannelsFromPayloadType(int type) {
    return RtpTypeBit(kRtpAudioBits, type) ? kRtpChannels[type - kRtpFirstType] : 0;
}
uint32_t RtpHeader::AudioBytePerSampleFromPayloadType(int type) {
    if (RtpTypeBit(kRtpTwoByteBits, type))
        return 2;
    return RtpTypeBit(kRtpThreeByteBits, type) ? 3 : 0;
}
bool RtpHeader::IsStandardPayloadType(int type) {
    return RtpTypeBit(kRtpAudioBits, type) && !RtpTypeBit(kRtpLegacyBits, type);
}
// Each pair shares rate, channel count and sample size: 72 and 100 are both 48000 Hz stereo with
// 3-byte samples. Other numbers pass through unchanged, and ConvertToLegacy reverses the mapping.
int RtpHeader::ConvertToStandard(int type) {
    switch (type) {
        case 72: return 100;
        case 74: return 101;
        case 84: return 106;
        case 86: return 107;
        case 88: return 108;
        default: return type;
    }
}
int RtpHeader::ConvertToLegacy(int type) {
    switch (type) {
        case 100: return 72;
        case 101: return 74;
        case 106: return 84;
        case 107: return 86;
        case 108: return 88;
        default: return type;
    }
}
// Gives the stereo types with 3-byte samples, and 0 for other rates.
int RtpHeader::AudioGetDefaultPayloadTypeFromFreq(uint32_t rate) {
    return rate == 48000 ? 100 : rate == 44100 ? 101 : 0;
}
// The rows hold only types with 2-byte samples, so 48000 Hz stereo gives 95 here and not 100. A
// pair without an entry gives 0, such as stereo at 32000 Hz or five channels at any rate.
int RtpHeader::AudioGetPayloadType(uint32_t rate, uint32_t channels) {
    struct Row {
        uint32_t channels;
        int at16k, at32k, at48k;
    };
    static constexpr Row kRows[] = {
        {1, 107, 113, 110}, {2, 94, 0, 95},      {4, 96, 0, 97},       {6, 98, 0, 99},
        {8, 117, 118, 119}, {16, 105, 112, 109}, {17, 106, 111, 108},  {24, 120, 121, 122},
        {32, 123, 124, 125}, {64, 90, 0, 91},    {96, 114, 115, 116},  {128, 92, 0, 93},
    };
    for (const Row& row : kRows) {
        if (row.channels != channels)
            continue;
        return rate == 16000 ? row.at16k : rate == 32000 ? row.at32k : rate == 48000 ? row.at48k : 0;
    }
    return 0;
}
// For type 95 and 48 frames the payload is 2 * 48 * 2 = 192 bytes, to which the header is added.
// The 0 for a type that is not audio serves the two functions below as their failure sign.
size_t RtpHeader::GetPacketSizeInBytes(int type, uint32_t frames) {
    if (!IsAudioPayloadType(type))
        return 0;
    return kSize + size_t(AudioNumChannelsFromPayloadType(type)) * frames * AudioBytePerSampleFromPayloadType(type);
}

void SetLegacyPayloadType(RtpHeader& header, int type) {
    // The two cases encode the second header byte differently: 72 keeps its number under a set top
    // bit and becomes 0xC8, while a type outside the legacy set is moved up one bit.
    header.Bytes()[1] = RtpTypeBit(kRtpLegacyBits, type) ? uint8_t(0x80 | type) : uint8_t((2 * type) & 0xFF);
}

std::unique_ptr<Packet> AllocateAudioRtpPacket(int type, uint32_t frames) {
    const size_t size = RtpHeader::GetPacketSizeInBytes(type, frames);
    auto packet = AllocateUdpPacket(size);
    // For a type that is not audio the packet is returned without a header, so callers cannot take
    // one for granted.
    if (size == 0)
        return packet;
    packet->SetDataSize(size);
    std::memset(packet->GetDataPtr(), 0, RtpHeader::kSize);
    packet->GetDataPtr()[0] = char(0x80);  // version 2
    RtpHeader* h = GetHeader(*packet);
    // A non-zero size means an audio type, so the other branch is reached only by the five legacy
    // numbers.
    if (RtpHeader::IsStandardPayloadType(type))
        h->SetPayloadType(type);
    else
        SetLegacyPayloadType(*h, type);
    return packet;
}

// Prepares a used packet for another send without allocating. The test is against the buffer's
// capacity, not the present data size, so a packet that was shortened can grow again. On false
// nothing has been changed.
bool ResetAudioRtpPacket(Packet& packet, int type, uint32_t frames) {
    const size_t size = RtpHeader::GetPacketSizeInBytes(type, frames);
    if (size == 0 || packet.GetBufSize() < size)
        return false;
    packet.SetDataSize(size);
    // The payload is written whole by the sender; only the header must start clean.
    std::memset(packet.GetDataPtr(), 0, RtpHeader::kSize);
    packet.GetDataPtr()[0] = char(0x80);  // version 2
    RtpHeader* h = GetHeader(packet);
    if (RtpHeader::IsStandardPayloadType(type))
        h->SetPayloadType(type);
    else
        SetLegacyPayloadType(*h, type);
    return true;
}

// The result points into the packet's own buffer and is null for data shorter than a header, which
// the functions below rely on as their validity check.
RtpHeader* GetHeader(Packet& packet) {
    if (packet.GetDataPtr() == nullptr || packet.GetDataSize() < RtpHeader::kSize)
        return nullptr;
    return reinterpret_cast<RtpHeader*>(packet.GetDataPtr());
}
const RtpHeader* GetHeader(const Packet& packet) {
    if (packet.GetDataPtr() == nullptr || packet.GetDataSize() < RtpHeader::kSize)
        return nullptr;
    return reinterpret_cast<const RtpHeader*>(packet.GetDataPtr());
}
void SetHeader(Packet& packet, const RtpHeader& header) {
    // Grows a packet that is too short but never shortens one, so an existing payload survives a
    // change of header.
    if (packet.GetDataSize() < RtpHeader::kSize)
        packet.SetDataSize(RtpHeader::kSize);
    std::memcpy(packet.GetDataPtr(), header.Bytes(), RtpHeader::kSize);
}
uint8_t* PayloadPtr(Packet& packet) {
    RtpHeader* h = GetHeader(packet);
    return h ? h->PayloadPtr() : nullptr;
}
size_t PayloadSize(const Packet& packet) {
    return GetHeader(packet) ? packet.GetDataSize() - RtpHeader::kSize : 0;
}
uint32_t AudioPayloadSmplSize(const Packet& packet) {
    const RtpHeader* h = GetHeader(packet);
    if (h == nullptr)
        return 0;
    const size_t frameBytes = size_t(h->AudioPayloadChannels()) * h->AudioPayloadBytePerSample();
    // Counts whole frames only: 290 bytes of 24-bit stereo at 6 bytes a frame give 48, and the
    // last 2 bytes are ignored.
    return frameBytes == 0 ? 0 : uint32_t((packet.GetDataSize() - RtpHeader::kSize) / frameBytes);
}
bool SetPayloadSize(Packet& packet, size_t bytes) {
    // The limit includes the header. A larger request still changes the packet, setting it to the
    // maximum, so false means shortened rather than untouched.
    if (bytes + RtpHeader::kSize > kRtpMaxDatagram) {
        packet.SetDataSize(kRtpMaxDatagram);
        return false;
    }
    packet.SetDataSize(bytes + RtpHeader::kSize);
    return true;
}

uint32_t SetAudioPayloadChan(Packet& packet, const float* src, uint32_t channel, uint32_t step) {
    return RtpWriteChan(packet, src, channel, step, 0, 0, true);
}
// `first` moves the place in the packet only: src[0] is written to frame `first`. A count of 0
// writes nothing here, whereas the readers take it as "to the end".
uint32_t AddAudioPayloadChan(Packet& packet, const float* src, uint32_t channel, uint32_t step, uint32_t first,
                             uint32_t count) {
    return RtpWriteChan(packet, src, channel, step, first, count, false);
}
uint32_t ClrAudioPayloadChan(Packet& packet, uint32_t channel, uint32_t first, uint32_t count) {
    const RtpChanRange r = RtpRange(packet, channel, first, count, false);
    uint8_t* p = r.base;
    // Zero bytes are silence in both sample formats, and stepping by the frame size leaves the
    // other channels as they are.
    for (uint32_t k = 0; k < r.frames; ++k, p += r.stride)
        std::memset(p, 0, r.bytes);
    return r.frames;
}
uint32_t GetAudioPayloadChan(const Packet& packet, float* dst, uint32_t channel, uint32_t step, uint32_t first,
                             uint32_t count) {
    const RtpChanRange r = RtpRange(packet, channel, first, count, true);
    if (r.frames == 0 || dst == nullptr)
        return 0;
    uint32_t done = 0;
    if (step == 1) {
        // As in RtpWriteChan, the kernels are given the frame start. The 24-bit readers also get
        // the end of the data, because their wide reads go one byte past a sample.
        const uint8_t* frame = r.base - size_t(r.bytes) * channel;
        const uint32_t channels = r.stride / r.bytes;
        done = r.bytes == 2 ? rtp_kernels::Read16(frame, channels, channel, dst, r.frames)
                            : rtp_kernels::Read24(frame, channels, channel, dst, r.frames, r.end);
    }
    const uint8_t* p = r.base + size_t(done) * r.stride;
    if (r.bytes == 2)
        RtpRead16(p, r.stride, dst + size_t(done) * step, step, r.frames - done);
    else
        RtpRead24(p, r.stride, dst + size_t(done) * step, step, r.frames - done, r.end);
    return r.frames;
}
uint32_t GetAudioPayload(const Packet* packet, float* dst, uint32_t first, uint32_t count) {
    if (packet == nullptr || dst == nullptr)
        return 0;
    // Channel 0 decides the range; the whole frames are then contiguous samples.
    const RtpChanRange r = RtpRange(*packet, 0, first, count, true);
    if (r.frames == 0)
        return 0;
    // The frames are handled as one long mono run: 48 stereo frames are 96 samples with a channel
    // count of 1. dst therefore needs room for every channel of the packet, while the return value
    // counts frames.
    const uint32_t samples = r.frames * (r.stride / r.bytes);
    const uint32_t done = r.bytes == 2 ? rtp_kernels::Read16(r.base, 1, 0, dst, samples)
                                       : rtp_kernels::Read24(r.base, 1, 0, dst, samples, r.end);
    const uint8_t* p = r.base + size_t(done) * r.bytes;
    if (r.bytes == 2)
        RtpRead16(p, 2, dst + done, 1, samples - done);
    else
        RtpRead24(p, 3, dst + done, 1, samples - done, r.end);
    return r.frames;
}
uint32_t GetAudioPayload(const Packet& packet, float* dst, uint32_t channels) {
    uint32_t frames = 0;
    // Each channel is spread over dst with a step of `channels`. A channel the packet does not
    // have leaves its places unwritten: asking for 4 from a stereo packet fills only the first two
    // floats of each frame.
    for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t n = GetAudioPayloadChan(packet, dst + c, c, channels, 0, 0);
        frames = n > frames ? n : frames;
    }
    return frames;
}
uint32_t SetAudioPayload(const float* src, Packet* packet, uint32_t first, uint32_t count) {
    if (packet == nullptr || src == nullptr)
        return 0;
    const RtpChanRange r = RtpRange(*packet, 0, first, count, true);
    if (r.frames == 0)
        return 0;
    const uint32_t samples = r.frames * (r.stride / r.bytes);
    // The 24-bit case uses the interleaved kernel and converter, which keep -1.0 at -8388607,
    // while SetAudioPayloadChan writes -8388608. Kernel and remainder loop have to follow the same
    // rule within one run.
    const uint32_t done = r.bytes == 2 ? rtp_kernels::Write16(src, r.base, 1, 0, samples)
                                       : rtp_kernels::Write24Interleaved(src, r.base, samples);
    uint8_t* p = r.base + size_t(done) * r.bytes;
    if (r.bytes == 2)
        RtpWriteSamples<RtpTo16, RtpStore16>(src + done, 1, p, 2, samples - done);
    else
        RtpWriteSamples<RtpTo24Interleaved, RtpStore24>(src + done, 1, p, 3, samples - done);
    return r.frames;
}

}  // namespace Network
