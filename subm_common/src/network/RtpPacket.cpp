#include "network/RtpPacket.h"

#include <cstring>

namespace Network {

namespace rtp_packet_impl {

constexpr int kFirstType = 72;
constexpr int kTypeCount = 54;
constexpr size_t kMaxDatagram = 1472;

// Indexed by type - 72; a zero rate and channel count marks a number that is not audio (or,
// for 80 and 81, audio without a PCM description).
constexpr uint16_t kRates[kTypeCount] = {
    48000, 0,     44100, 0,     0,     0,     0,     0,     0,     0,      // 72..81
    0,     0,     16000, 0,     16000, 0,     48000, 0,     16000, 48000,  // 82..91
    16000, 48000, 16000, 48000, 16000, 48000, 16000, 48000, 48000, 44100,  // 92..101
    16000, 16000, 16000, 16000, 16000, 16000, 48000, 48000, 48000, 32000,  // 102..111
    32000, 32000, 16000, 32000, 48000, 16000, 32000, 48000, 16000, 32000,  // 112..121
    48000, 16000, 32000, 48000,                                            // 122..125
};
constexpr uint8_t kChannels[kTypeCount] = {
    2,  0,   2,  0,  0,   0,   0,  0,  0,  0,   // 72..81
    0,  0,   17, 0,  1,   0,   17, 0,  64, 64,  // 82..91
    128, 128, 2, 2,  4,   4,   6,  6,  2,  2,   // 92..101
    5,  9,   13, 16, 17,  1,   17, 16, 1,  17,  // 102..111
    16, 1,   96, 96, 96,  8,   8,  8,  24, 24,  // 112..121
    24, 32,  32, 32,                            // 122..125
};
// Bit n stands for type 72 + n.
constexpr uint64_t kAudioBits = 0x3ffffffffd5305ull;
constexpr uint64_t kTwoByteBits = 0x3fffffcffd5000ull;
constexpr uint64_t kThreeByteBits = 0x30000005ull;
constexpr uint64_t kLegacyBits = 0x15005ull;

inline bool TypeBit(uint64_t set, int type) {
    return type >= kFirstType && type < kFirstType + kTypeCount && ((set >> (type - kFirstType)) & 1u) != 0;
}

constexpr float kRead16Scale = 1.0f / 32767.0f;
constexpr float kRead24Scale = 1.0f / 8388607.0f;

// Float to sample; NaN becomes silence rather than whatever the cast would make of it.
inline int32_t To16(float x) {
    double v = double(x) * 32767.0;
    v = v < -32767.0 ? -32767.0 : v;
    v = v > 32767.0 ? 32767.0 : v;
    return v == v ? int32_t(v) : 0;
}
inline int32_t To24(float x) {
    double v = double(x) * 8388607.0;
    v = v < -8388607.0 ? -8388607.0 : v;
    v = v > 8388607.0 ? 8388607.0 : v;
    int32_t r = v == v ? int32_t(v) : 0;
    return x <= -1.0f ? -8388608 : r;
}
// The interleaved writer's 24-bit rule: clip outside [-1, 1], single precision.
inline int32_t To24Interleaved(float x) {
    float c = x > 1.0f ? 1.0f : x;
    c = c < -1.0f ? -1.0f : c;
    return c == c ? int32_t(c * 8388607.0f) : 0;
}
inline void Put16(uint8_t* p, int32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put24(uint8_t* p, int32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
inline float Get16(const uint8_t* p) {
    return float(int16_t(uint16_t(p[0] | (p[1] << 8)))) * kRead16Scale;
}
inline float Get24(const uint8_t* p) {
    const int32_t v = int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8)) >> 8;
    return float(v) * kRead24Scale;
}

// Where one channel operation works: the payload, its layout and the frames it handles.
struct ChanRange {
    uint8_t* base = nullptr;  // first sample handled
    uint32_t bytes = 0;       // bytes per sample
    uint32_t stride = 0;      // bytes per frame
    uint32_t frames = 0;      // frames handled
};

// Counts of 0 mean "to the end" when zeroIsAll, otherwise nothing.
inline ChanRange Range(const Packet& packet, uint32_t channel, uint32_t first, uint32_t count, bool zeroIsAll) {
    ChanRange r;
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
    uint32_t n = count == 0 && zeroIsAll ? total - first : count;
    if (n > total - first)
        n = total - first;
    r.bytes = bytes;
    r.stride = bytes * channels;
    r.frames = n;
    r.base = const_cast<uint8_t*>(h->PayloadPtr()) + size_t(bytes) * (channel + size_t(first) * channels);
    return r;
}

uint32_t WriteChan(Packet& packet, const float* src, uint32_t channel, uint32_t step, uint32_t first,
                   uint32_t count, bool zeroIsAll) {
    const ChanRange r = Range(packet, channel, first, count, zeroIsAll);
    if (r.frames == 0 || src == nullptr)
        return 0;
    uint8_t* p = r.base;
    if (r.bytes == 2) {
        for (uint32_t k = 0; k < r.frames; ++k, p += r.stride)
            Put16(p, To16(src[size_t(k) * step]));
    } else {
        for (uint32_t k = 0; k < r.frames; ++k, p += r.stride)
            Put24(p, To24(src[size_t(k) * step]));
    }
    return r.frames;
}

}  // namespace rtp_packet_impl

using namespace rtp_packet_impl;

void RtpHeader::Clear(uint8_t version) {
    std::memset(_b, 0, kSize);
    _b[0] = uint8_t(version << 6);
}

bool RtpHeader::IsAudioPayloadType(int type) {
    return TypeBit(kAudioBits, type);
}
uint32_t RtpHeader::AudioSampleRateFromPayloadType(int type) {
    return TypeBit(kAudioBits, type) ? kRates[type - kFirstType] : 0;
}
uint32_t RtpHeader::AudioNumChannelsFromPayloadType(int type) {
    return TypeBit(kAudioBits, type) ? kChannels[type - kFirstType] : 0;
}
uint32_t RtpHeader::AudioBytePerSampleFromPayloadType(int type) {
    if (TypeBit(kTwoByteBits, type))
        return 2;
    return TypeBit(kThreeByteBits, type) ? 3 : 0;
}
bool RtpHeader::IsStandardPayloadType(int type) {
    return TypeBit(kAudioBits, type) && !TypeBit(kLegacyBits, type);
}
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
int RtpHeader::AudioGetDefaultPayloadTypeFromFreq(uint32_t rate) {
    return rate == 48000 ? 100 : rate == 44100 ? 101 : 0;
}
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
size_t RtpHeader::GetPacketSizeInBytes(int type, uint32_t frames) {
    if (!IsAudioPayloadType(type))
        return 0;
    return kSize + size_t(AudioNumChannelsFromPayloadType(type)) * frames * AudioBytePerSampleFromPayloadType(type);
}

void SetLegacyPayloadType(RtpHeader& header, int type) {
    header.Bytes()[1] = TypeBit(kLegacyBits, type) ? uint8_t(0x80 | type) : uint8_t((2 * type) & 0xFF);
}

std::unique_ptr<Packet> AllocateAudioRtpPacket(int type, uint32_t frames) {
    const size_t size = RtpHeader::GetPacketSizeInBytes(type, frames);
    auto packet = AllocateUdpPacket(size);
    if (size == 0)
        return packet;
    packet->SetDataSize(size);
    RtpHeader* h = GetHeader(*packet);
    h->Clear(2);
    if (RtpHeader::IsStandardPayloadType(type))
        h->SetPayloadType(type);
    else
        SetLegacyPayloadType(*h, type);
    return packet;
}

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
    return frameBytes == 0 ? 0 : uint32_t((packet.GetDataSize() - RtpHeader::kSize) / frameBytes);
}
bool SetPayloadSize(Packet& packet, size_t bytes) {
    if (bytes + RtpHeader::kSize > kMaxDatagram) {
        packet.SetDataSize(kMaxDatagram);
        return false;
    }
    packet.SetDataSize(bytes + RtpHeader::kSize);
    return true;
}

uint32_t SetAudioPayloadChan(Packet& packet, const float* src, uint32_t channel, uint32_t step) {
    return WriteChan(packet, src, channel, step, 0, 0, true);
}
uint32_t AddAudioPayloadChan(Packet& packet, const float* src, uint32_t channel, uint32_t step, uint32_t first,
                             uint32_t count) {
    return WriteChan(packet, src, channel, step, first, count, false);
}
uint32_t ClrAudioPayloadChan(Packet& packet, uint32_t channel, uint32_t first, uint32_t count) {
    const ChanRange r = Range(packet, channel, first, count, false);
    uint8_t* p = r.base;
    for (uint32_t k = 0; k < r.frames; ++k, p += r.stride)
        std::memset(p, 0, r.bytes);
    return r.frames;
}
uint32_t GetAudioPayloadChan(const Packet& packet, float* dst, uint32_t channel, uint32_t step, uint32_t first,
                             uint32_t count) {
    const ChanRange r = Range(packet, channel, first, count, true);
    if (r.frames == 0 || dst == nullptr)
        return 0;
    const uint8_t* p = r.base;
    if (r.bytes == 2) {
        for (uint32_t k = 0; k < r.frames; ++k, p += r.stride)
            dst[size_t(k) * step] = Get16(p);
    } else {
        for (uint32_t k = 0; k < r.frames; ++k, p += r.stride)
            dst[size_t(k) * step] = Get24(p);
    }
    return r.frames;
}
uint32_t GetAudioPayload(const Packet* packet, float* dst, uint32_t first, uint32_t count) {
    if (packet == nullptr || dst == nullptr)
        return 0;
    // Channel 0 decides the range; the whole frames are then contiguous samples.
    const ChanRange r = Range(*packet, 0, first, count, true);
    if (r.frames == 0)
        return 0;
    const size_t samples = size_t(r.frames) * (r.stride / r.bytes);
    const uint8_t* p = r.base;
    if (r.bytes == 2) {
        for (size_t k = 0; k < samples; ++k, p += 2)
            dst[k] = Get16(p);
    } else {
        for (size_t k = 0; k < samples; ++k, p += 3)
            dst[k] = Get24(p);
    }
    return r.frames;
}
uint32_t GetAudioPayload(const Packet& packet, float* dst, uint32_t channels) {
    uint32_t frames = 0;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t n = GetAudioPayloadChan(packet, dst + c, c, channels, 0, 0);
        frames = n > frames ? n : frames;
    }
    return frames;
}
uint32_t SetAudioPayload(const float* src, Packet* packet, uint32_t first, uint32_t count) {
    if (packet == nullptr || src == nullptr)
        return 0;
    const ChanRange r = Range(*packet, 0, first, count, true);
    if (r.frames == 0)
        return 0;
    const size_t samples = size_t(r.frames) * (r.stride / r.bytes);
    uint8_t* p = r.base;
    if (r.bytes == 2) {
        for (size_t k = 0; k < samples; ++k, p += 2)
            Put16(p, To16(src[k]));
    } else {
        for (size_t k = 0; k < samples; ++k, p += 3)
            Put24(p, To24Interleaved(src[k]));
    }
    return r.frames;
}

}  // namespace Network
