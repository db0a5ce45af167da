/*
 * Pins down the RTP packet code at three levels: header bits, the payload type table, and the
 * conversion between float samples and payload bytes. The early tests compare against literal
 * bytes and a table kept here, so they do not depend on the code's own getters being right. The
 * last test takes its expected results from the scalar Plain functions and compares whole
 * payloads, which catches both wrong samples and stray writes. A change to rounding, clipping or
 * byte order has to be made in the literals and in those functions alike.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "network/RtpPacket.h"

using Network::RtpHeader;

namespace rtp_packet_test {

// Copies the datagram with its header, so payload bytes begin at index 12.
std::vector<uint8_t> PacketBytes(const Network::Packet& p) {
    const auto* d = reinterpret_cast<const uint8_t*>(p.GetDataPtr());
    return std::vector<uint8_t>(d, d + p.GetDataSize());
}

// The published table, one row per audio type: rate, channels, bytes per sample.
struct TypeRow {
    int type;
    uint32_t rate, channels, bytes;
};
// Types 80 and 81 count as audio but have no format, so their packets are bare headers. A number
// missing from the table must be reported as not audio. The rows 72, 74, 84, 86 and 88 are legacy
// numbers for the formats of 100, 101, 106, 107 and 108.
const TypeRow kAudioTypes[] = {
    {72, 48000, 2, 3},   {74, 44100, 2, 3},   {80, 0, 0, 0},       {81, 0, 0, 0},       {84, 16000, 17, 2},
    {86, 16000, 1, 2},   {88, 48000, 17, 2},  {90, 16000, 64, 2},  {91, 48000, 64, 2},  {92, 16000, 128, 2},
    {93, 48000, 128, 2}, {94, 16000, 2, 2},   {95, 48000, 2, 2},   {96, 16000, 4, 2},   {97, 48000, 4, 2},
    {98, 16000, 6, 2},   {99, 48000, 6, 2},   {100, 48000, 2, 3},  {101, 44100, 2, 3},  {102, 16000, 5, 2},
    {103, 16000, 9, 2},  {104, 16000, 13, 2}, {105, 16000, 16, 2}, {106, 16000, 17, 2}, {107, 16000, 1, 2},
    {108, 48000, 17, 2}, {109, 48000, 16, 2}, {110, 48000, 1, 2},  {111, 32000, 17, 2}, {112, 32000, 16, 2},
    {113, 32000, 1, 2},  {114, 16000, 96, 2}, {115, 32000, 96, 2}, {116, 48000, 96, 2}, {117, 16000, 8, 2},
    {118, 32000, 8, 2},  {119, 48000, 8, 2},  {120, 16000, 24, 2}, {121, 32000, 24, 2}, {122, 48000, 24, 2},
    {123, 16000, 32, 2}, {124, 32000, 32, 2}, {125, 48000, 32, 2},
};

// Null stands for a number that is not audio, which the table test relies on when it walks through
// 0 to 255.
const TypeRow* FindRow(int type) {
    for (const auto& r : kAudioTypes)
        if (r.type == type)
            return &r;
    return nullptr;
}

TEST(RtpHeader, FieldsAreBigEndianAndSettersKeepOtherBits) {
    uint8_t raw[12];
    // Starting from 0xAA forces Clear to write each byte; in zeroed memory a missed one would go
    // unnoticed.
    std::memset(raw, 0xAA, sizeof raw);
    auto* h = reinterpret_cast<RtpHeader*>(raw);
    h->Clear(2);
    // The version sits in the top two bits of the first byte: 2 << 6 = 0x80.
    const uint8_t cleared[12] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(raw, cleared, 12));
    h->SetSeqNum(0x1234);
    h->SetTimestamp(0x01020304);
    h->SetSSrc(0xA1B2C3D4);
    // The raw bytes are checked before the getters, because a setter and a getter with the same
    // wrong byte order would agree with each other.
    EXPECT_EQ(raw[2], 0x12);
    EXPECT_EQ(raw[3], 0x34);
    EXPECT_EQ(raw[4], 0x01);
    EXPECT_EQ(raw[7], 0x04);
    EXPECT_EQ(raw[8], 0xA1);
    EXPECT_EQ(h->SeqNum(), 0x1234);
    EXPECT_EQ(h->Timestamp(), 0x01020304u);
    EXPECT_EQ(h->SSrc(), 0xA1B2C3D4u);
    // The marker shares its byte with the type and must survive: 0x80 | 0x64 = 0xE4. In the same
    // way the extension flag adds 0x10 to the version bits and gives 0x90.
    raw[1] = 0x80;
    h->SetPayloadType(100);
    EXPECT_EQ(raw[1], 0xE4);
    EXPECT_TRUE(h->MarkerBit());
    h->SetExt(true);
    EXPECT_EQ(raw[0], 0x90);
    EXPECT_EQ(h->Version(), 2);
    EXPECT_EQ(RtpHeader::PayloadOffset(), 12u);
    EXPECT_EQ(h->PayloadPtr(), raw + 12);
}

TEST(RtpPayloadTypes, TableMatchesEveryNumberAndTheBitSets) {
    uint64_t audio = 0, two = 0, three = 0, standard = 0;
    for (int type = 0; type < 256; ++type) {
        const TypeRow* row = FindRow(type);
        SCOPED_TRACE(type);
        EXPECT_EQ(RtpHeader::IsAudioPayloadType(type), row != nullptr);
        EXPECT_EQ(RtpHeader::AudioSampleRateFromPayloadType(type), row ? row->rate : 0u);
        EXPECT_EQ(RtpHeader::AudioNumChannelsFromPayloadType(type), row ? row->channels : 0u);
        EXPECT_EQ(RtpHeader::AudioBytePerSampleFromPayloadType(type), row ? row->bytes : 0u);
        if (type < 72 || type > 125)
            continue;
        // Bit i stands for type 72 + i. The 54 types up to 125 fit in 64 bits, and the check above
        // keeps out the rest, where a type such as 0 would ask for a negative shift.
        const uint64_t bit = uint64_t(1) << (type - 72);
        audio |= RtpHeader::IsAudioPayloadType(type) ? bit : 0;
        two |= RtpHeader::AudioBytePerSampleFromPayloadType(type) == 2 ? bit : 0;
        three |= RtpHeader::AudioBytePerSampleFromPayloadType(type) == 3 ? bit : 0;
        standard |= RtpHeader::IsStandardPayloadType(type) ? bit : 0;
    }
    EXPECT_EQ(std::size(kAudioTypes), 43u);
    EXPECT_EQ(audio, 0x3ffffffffd5305ull);
    EXPECT_EQ(two, 0x3fffffcffd5000ull);
    // Bits 0, 2, 28 and 29 are types 72, 74, 100 and 101, the ones with 3-byte samples.
    EXPECT_EQ(three, 0x30000005ull);
    // What remains is bits 0, 2, 12, 14 and 16: the legacy types 72, 74, 84, 86 and 88 are audio
    // without being standard.
    EXPECT_EQ(audio & ~standard, 0x15005ull);
    EXPECT_TRUE(RtpHeader::IsStandardPayloadType(81));
    EXPECT_FALSE(RtpHeader::IsStandardPayloadType(73));
}

TEST(RtpPayloadTypes, ConversionsAndLookups) {
    // Each pair is a legacy number and its standard counterpart, which must describe the same rate
    // and channel count.
    const int pairs[][2] = {{72, 100}, {74, 101}, {84, 106}, {86, 107}, {88, 108}};
    for (const auto& p : pairs) {
        EXPECT_EQ(RtpHeader::ConvertToStandard(p[0]), p[1]);
        EXPECT_EQ(RtpHeader::ConvertToLegacy(p[1]), p[0]);
        EXPECT_EQ(RtpHeader::AudioSampleRateFromPayloadType(p[0]), RtpHeader::AudioSampleRateFromPayloadType(p[1]));
        EXPECT_EQ(RtpHeader::AudioNumChannelsFromPayloadType(p[0]),
                  RtpHeader::AudioNumChannelsFromPayloadType(p[1]));
    }
    // A number without a counterpart passes through both conversions unchanged.
    EXPECT_EQ(RtpHeader::ConvertToStandard(73), 73);
    EXPECT_EQ(RtpHeader::ConvertToLegacy(102), 102);
    EXPECT_EQ(RtpHeader::AudioGetDefaultPayloadTypeFromFreq(48000), 100);
    EXPECT_EQ(RtpHeader::AudioGetDefaultPayloadTypeFromFreq(44100), 101);
    EXPECT_EQ(RtpHeader::AudioGetDefaultPayloadTypeFromFreq(32000), 0);
    // A result of 0 means no match. The lookup finds 16-bit types only, so 44100 Hz stereo has
    // none even though type 101 exists with 3-byte samples.
    EXPECT_EQ(RtpHeader::AudioGetPayloadType(44100, 2), 0);
    EXPECT_EQ(RtpHeader::AudioGetPayloadType(32000, 2), 0);
    EXPECT_EQ(RtpHeader::AudioGetPayloadType(48000, 3), 0);
    // Every 16-bit standard type is found again from its own rate and channel count.
    for (const auto& row : kAudioTypes) {
        // Legacy type 88 has the same rate and channel count as 108, and the lookup must answer
        // with 108. Rows with 5, 9 or 13 channels take no part in this round trip.
        if (row.bytes != 2 || !RtpHeader::IsStandardPayloadType(row.type) || row.channels == 5 ||
            row.channels == 9 || row.channels == 13)
            continue;
        EXPECT_EQ(RtpHeader::AudioGetPayloadType(row.rate, row.channels), row.type) << row.type;
    }
    // 12 + 64 * 2 * 3 = 396. Type 81 is audio without a format and leaves the 12 header bytes,
    // whereas 73 is not audio at all and gives 0.
    EXPECT_EQ(RtpHeader::GetPacketSizeInBytes(100, 64), 396u);
    EXPECT_EQ(RtpHeader::GetPacketSizeInBytes(81, 64), 12u);
    EXPECT_EQ(RtpHeader::GetPacketSizeInBytes(73, 64), 0u);
}

TEST(RtpPacket, AllocationWritesHeaderAndLegacyMarking) {
    struct Case {
        int type;
        size_t size;
        uint8_t byte1;
    };
    // Legacy types are allocated with the marker bit set, so 72 (0x48) becomes 0xC8 and 88 (0x58)
    // becomes 0xD8, while 95 and 100 appear as they are.
    const Case cases[] = {{100, 396, 0x64}, {72, 396, 0xC8}, {95, 268, 0x5F}, {74, 396, 0xCA}, {88, 12 + 17 * 64 * 2, 0xD8}};
    for (const auto& c : cases) {
        auto p = Network::AllocateAudioRtpPacket(c.type, 64);
        auto b = PacketBytes(*p);
        ASSERT_EQ(b.size(), c.size) << c.type;
        EXPECT_EQ(b[0], 0x80);
        EXPECT_EQ(b[1], c.byte1) << c.type;
        // The frame count is worked out from type and size, so this also shows that the marker bit
        // does not disturb reading the type.
        EXPECT_EQ(Network::AudioPayloadSmplSize(*p), 64u);
    }
    // An unknown type yields a valid pointer to an empty packet, not null, so a caller has to look
    // at the size or the header.
    auto none = Network::AllocateAudioRtpPacket(73, 64);
    EXPECT_EQ(none->GetDataSize(), 0u);
    EXPECT_EQ(Network::GetHeader(*none), nullptr);

    uint8_t raw[12] = {};
    auto* h = reinterpret_cast<RtpHeader*>(raw);
    const int legacy[][2] = {{101, 0xCA}, {74, 0xCA}, {100, 0xC8}, {106, 0xD4}, {107, 0xD6}, {108, 0xD8}};
    // A standard number is converted first: 101 becomes 74, or 0x4A, and 0xCA with the marker. A
    // number that is already legacy, like 74, gives the same byte.
    for (const auto& l : legacy) {
        Network::SetLegacyPayloadType(*h, l[0]);
        EXPECT_EQ(raw[1], l[1]) << l[0];
        EXPECT_TRUE(h->MarkerBit());
    }
}

TEST(RtpPacket, FloatConversionLimits) {
    struct Case {
        int type;
        float value;
        std::vector<uint8_t> bytes;
    };
    // Values are clipped to -1..1, scaled and truncated toward zero. For 16 bits, 0.5 * 32767 =
    // 16383.5 becomes 0x3FFF, stored low byte first, and -1.0 becomes -32767, or 0x8001. For 24
    // bits the high byte comes first, and the one-channel writer takes -1.0 down to 0x800000. NaN
    // turns into silence.
    const Case cases[] = {
        {95, 1.5f, {0xFF, 0x7F}},         {95, -1.0f, {0x01, 0x80}},        {95, 0.5f, {0xFF, 0x3F}},
        {95, -2.0f, {0x01, 0x80}},        {95, 0.0f, {0x00, 0x00}},         {95, NAN, {0x00, 0x00}},
        {100, -1.0f, {0x80, 0x00, 0x00}}, {100, 1.0f, {0x7F, 0xFF, 0xFF}}, {100, 0.5f, {0x3F, 0xFF, 0xFF}},
        {100, NAN, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.value);
        auto p = Network::AllocateAudioRtpPacket(c.type, 4);
        const float src[4] = {c.value, c.value, c.value, c.value};
        EXPECT_EQ(Network::SetAudioPayloadChan(*p, src, 1, 1), 4u);
        auto b = PacketBytes(*p);
        const size_t w = c.bytes.size();
        // Channel 1 of the first frame follows the w bytes of channel 0, so the bytes are taken
        // from 12 + w; a writer that ignored the channel number would fail here.
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12 + w, b.begin() + 12 + 2 * w), c.bytes);
    }
    // The interleaved writer keeps -1.0 one step above the most negative 24-bit value.
    auto p = Network::AllocateAudioRtpPacket(100, 1);
    const float pair[2] = {-1.0f, 2.0f};
    // A count of 0 means all frames from the start position. Here -1.0 becomes -8388607, or
    // 0x800001, and 2.0 is clipped to 0x7FFFFF.
    EXPECT_EQ(Network::SetAudioPayload(pair, p.get(), 0, 0), 1u);
    EXPECT_EQ(PacketBytes(*p), (std::vector<uint8_t>{0x80, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 1, 0x7F, 0xFF, 0xFF}));
}

TEST(RtpPacket, ReadingScalesAndRanges) {
    auto p = Network::AllocateAudioRtpPacket(100, 64);
    std::memset(Network::PayloadPtr(*p), 0, 64 * 6);
    uint8_t* pl = Network::PayloadPtr(*p);
    pl[0] = 0x80;  // frame 0 left: most negative
    pl[3] = 0x7F, pl[4] = 0xFF, pl[5] = 0xFF;  // frame 0 right: most positive
    float v[2] = {};
    EXPECT_EQ(Network::GetAudioPayloadChan(*p, v, 0, 1, 0, 1), 1u);
    EXPECT_EQ(Network::GetAudioPayloadChan(*p, v + 1, 1, 1, 0, 1), 1u);
    // Reading does not clip: -8388608 / 8388607 falls just below -1.
    EXPECT_NEAR(v[0], -1.00000012, 1e-8);
    EXPECT_FLOAT_EQ(v[1], 1.0f);
    float all[128];
    EXPECT_EQ(Network::GetAudioPayload(p.get(), all, 0, 0), 64u);
    EXPECT_NEAR(all[0], -1.00000012, 1e-7);
    EXPECT_FLOAT_EQ(all[1], 1.0f);

    std::vector<float> dst(64, 7.0f);
    // The last two arguments are the start frame and the count. Ten frames from 60 are cut to the
    // 4 that exist, a start at 64 leaves none, and a count of 0 means the rest, as in 64 - 10 =
    // 54.
    EXPECT_EQ(Network::GetAudioPayloadChan(*p, dst.data(), 0, 1, 60, 10), 4u);
    EXPECT_EQ(Network::GetAudioPayloadChan(*p, dst.data(), 0, 1, 64, 0), 0u);
    EXPECT_EQ(Network::GetAudioPayloadChan(*p, dst.data(), 2, 1, 0, 0), 0u);  // no channel 2
    EXPECT_EQ(Network::GetAudioPayloadChan(*p, dst.data(), 0, 1, 10, 0), 54u);
    EXPECT_EQ(Network::ClrAudioPayloadChan(*p, 0, 0, 0), 0u);  // a zero count clears nothing
    EXPECT_EQ(pl[0], 0x80);

    // 16-bit samples are little-endian; one more byte does not make a frame.
    auto q = Network::AllocateAudioRtpPacket(95, 2);
    uint8_t* ql = Network::PayloadPtr(*q);
    // Read low byte first, this is 0x8001 = -32767, which scales to exactly -1.0.
    ql[0] = 0x01, ql[1] = 0x80;
    EXPECT_EQ(Network::GetAudioPayloadChan(*q, v, 0, 1, 0, 1), 1u);
    EXPECT_FLOAT_EQ(v[0], -1.0f);
    auto big = Network::AllocateAudioRtpPacket(100, 64);
    // 397 - 12 = 385 bytes hold 64 frames of 6 bytes with one byte over.
    big->SetDataSize(397);
    EXPECT_EQ(Network::AudioPayloadSmplSize(*big), 64u);
}

TEST(RtpPacket, PayloadSizeIsCutAtOneDatagram) {
    auto p = Network::AllocateAudioRtpPacket(100, 4);
    // The limit is 12 + 1460 = 1472 bytes. False reports the cut, but the packet is resized to the
    // limit all the same, so a caller that ignores the result goes on with a shortened payload.
    EXPECT_FALSE(Network::SetPayloadSize(*p, 1500));
    EXPECT_EQ(p->GetDataSize(), 1472u);
    EXPECT_TRUE(Network::SetPayloadSize(*p, 1460));
    EXPECT_EQ(p->GetDataSize(), 1472u);
    EXPECT_TRUE(Network::SetPayloadSize(*p, 0));
    EXPECT_EQ(Network::PayloadSize(*p), 0u);
    // A packet too small for a header must report 0; an unsigned size minus 12 would otherwise
    // wrap to a huge value.
    Network::Packet empty;
    EXPECT_EQ(Network::PayloadSize(empty), 0u);
    EXPECT_EQ(Network::AudioPayloadSmplSize(empty), 0u);
    Network::RtpPacket none;
    EXPECT_EQ(none.GetHeader(), nullptr);
    EXPECT_EQ(none.AudioPayloadSmplSize(), 0u);
}

TEST(RtpPacket, ChannelRoundTripThroughEverySampleWidth) {
    for (int type : {95, 100, 110, 119}) {
        const uint32_t ch = RtpHeader::AudioNumChannelsFromPayloadType(type);
        Network::RtpPacket p(std::shared_ptr<Network::Packet>(Network::AllocateAudioRtpPacket(type, 48)));
        std::vector<float> src(48);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = std::sin(float(i) * 0.3f) * 0.9f;
        for (uint32_t c = 0; c < ch; ++c)
            p.SetAudioPayloadChan(src.data(), c, 1);
        std::vector<float> inter(48 * ch);
        EXPECT_EQ(p.GetAudioPayload(inter.data(), 0), 48u);
        // Truncation can lose almost a whole step, so each tolerance is set slightly above one:
        // 1/32767 is below 1/32000, and 1/8388607 is below 1/8000000.
        const float tol = RtpHeader::AudioBytePerSampleFromPayloadType(type) == 2 ? 1.0f / 32000 : 1.0f / 8000000;
        for (size_t i = 0; i < 48; ++i)
            for (uint32_t c = 0; c < ch; ++c)
                ASSERT_NEAR(inter[i * ch + c], src[i], tol) << type;
        std::vector<float> twoCh(48 * 2, 5.0f);
        // This form takes the number of channels wanted and packs its output by that number. For
        // the 8-channel type 119, frame 47 starts at 2 * 47 = 94 in the result, not at 8 * 47; for
        // mono the index is 47.
        EXPECT_EQ(Network::GetAudioPayload(*p.GetPacket(), twoCh.data(), std::min<uint32_t>(ch, 2)), 48u);
        EXPECT_NEAR(twoCh[std::min<uint32_t>(ch, 2) * 47], src[47], tol);
    }
}

TEST(RtpPacket, WritesTouchOnlyTheirOwnSamples) {
    struct Case {
        const char* name;
        int type;
        bool interleaved;
    };
    for (const Case& c : {Case{"24-bit interleaved", 100, true}, Case{"24-bit one channel", 100, false},
                          Case{"16-bit interleaved", 95, true}, Case{"16-bit one channel", 95, false}}) {
        SCOPED_TRACE(c.name);
        auto p = Network::AllocateAudioRtpPacket(c.type, 20);
        const size_t bytes = RtpHeader::AudioBytePerSampleFromPayloadType(c.type);
        // A zero sample converts to 0x00 bytes, so against a background of 0xEE each byte tells
        // whether it was written.
        std::memset(Network::PayloadPtr(*p), 0xEE, p->GetDataSize() - 12);
        const std::vector<float> src(40, 0.0f);
        // Frames 3..12 (a run of 10), channel 0 only in the one-channel case.
        if (c.interleaved)
            EXPECT_EQ(Network::SetAudioPayload(src.data(), p.get(), 3, 10), 10u);
        else
            EXPECT_EQ(Network::AddAudioPayloadChan(*p, src.data(), 0, 1, 3, 10), 10u);
        const auto b = PacketBytes(*p);
        for (size_t frame = 0; frame < 20; ++frame)
            for (size_t ch = 0; ch < 2; ++ch) {
                // A sample starts at 12 + (frame * 2 + ch) * bytes. In the 24-bit packet, frame 3
                // of channel 1 begins at 12 + 7 * 3 = 33 and must stay 0xEE when only channel 0 is
                // written.
                const bool written = frame >= 3 && frame < 13 && (c.interleaved || ch == 0);
                for (size_t i = 0; i < bytes; ++i)
                    ASSERT_EQ(b[12 + (frame * 2 + ch) * bytes + i], written ? 0x00 : 0xEE)
                        << "frame " << frame << " channel " << ch;
            }
    }
}

// The plain scalar rules that the vector kernels must reproduce bit for bit.
float PlainClip(float x) {
    // NaN is the only value that differs from itself and becomes 0 before the comparisons, which
    // it would otherwise slip through. Infinities end up at -1 or 1.
    const float c = x == x ? x : 0.0f;
    return c < -1.0f ? -1.0f : (c > 1.0f ? 1.0f : c);
}
void PlainWrite16(float x, uint8_t* p) {
    // In double the product is exact, so the cast truncates the true value and not one already
    // rounded. The step through int16_t keeps the two's complement bits: -32767 becomes 0x8001.
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int32_t>(double(PlainClip(x)) * 32767.0)));
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
}
void PlainWrite24(float x, uint8_t* p, bool interleaved) {
    const float c = PlainClip(x);
    // The two writers follow different rules. In float, values near full scale are 0.5 apart, so a
    // product just below an integer can round up to it before truncation; in double the fraction
    // is kept. The one-channel rule also takes one more off at -1.0 and reaches -8388608, and
    // after clipping that applies to -2.0 as well.
    const int32_t v = interleaved ? static_cast<int32_t>(c * 8388607.0f)
                                  : static_cast<int32_t>(double(c) * 8388607.0) - (c == -1.0f ? 1 : 0);
    p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v);
}
float PlainRead(const uint8_t* p, size_t bytes) {
    if (bytes == 2)
        return float(int16_t(uint16_t(p[0] | p[1] << 8))) * (1.0f / 32767.0f);
    // The three bytes go into the top of the word so that the shift back by 8 extends the sign: 80
    // 00 00 becomes 0x80000000 and then -8388608.
    const int32_t v = int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8)) >> 8;
    // Multiplying by the rounded reciprocal is part of the rule. A division could differ in the
    // last bit, and the results are compared bit by bit.
    return float(v) * (1.0f / 8388607.0f);
}

// Samples that reach every branch of the rules: the limits, NaN and infinities, denormals, and
// values whose exact product with full scale lies just beside an integer.
std::vector<float> ConversionInputs(size_t n) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, std::nextafter(1.0f, 0.0f),
                            std::nextafter(-1.0f, 0.0f), std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, -2.0f),
                            2.0f, -2.0f, 3.4e38f, -3.4e38f, inf, -inf, std::nanf(""), -std::nanf(""), 1e-45f,
                            -1e-45f, 1.1754942e-38f, 1.0f / 32767.0f, -1.0f / 32767.0f, 1.0f / 8388607.0f,
                            -1.0f / 8388607.0f, 1.0f / 65536.0f, -1.0f / 16777216.0f};
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 random(29);
    std::uniform_real_distribution<float> level(-1.1f, 1.1f);
    std::uniform_int_distribution<int> code(-8388607, 8388607);
    while (v.size() < n) {
        // A float holds any 24-bit code exactly. Scaling it down and stepping one float to either
        // side gives inputs on both sides of the code, where truncation chooses between
        // neighbours. The shift by 8 does the same for 16-bit codes.
        const float k = float(code(random));
        const float near24 = float(double(k) / 8388607.0), near16 = float(double(int(k) >> 8) / 32767.0);
        for (const float x : {level(random), near24, std::nextafter(near24, 2.0f), std::nextafter(near24, -2.0f),
                              near16, std::nextafter(near16, 2.0f), std::nextafter(near16, -2.0f)})
            v.push_back(x);
    }
    // Each pass adds seven values, so the surplus is cut here.
    v.resize(n);
    return v;
}

// Every write and read path against the plain rules: one- and two-channel packets (the vector
// kernels) and a four-channel one, runs of every length up to 40 and longer ones, from frame 0
// and from an odd frame, with the bytes outside the run and of the other channels unchanged.
TEST(RtpPacket, ConversionsMatchThePlainRulesBitForBit) {
    const std::vector<float> inputs = ConversionInputs(4096);
    std::mt19937 random(31);
    std::vector<uint32_t> lengths = {191, 192, 333};
    for (uint32_t n = 1; n <= 40; ++n)
        lengths.push_back(n);
    for (const int type : {100, 95, 110, 96}) {
        const uint32_t channels = RtpHeader::AudioNumChannelsFromPayloadType(type);
        const size_t bytes = RtpHeader::AudioBytePerSampleFromPayloadType(type);
        for (const uint32_t total : lengths) {
            for (const uint32_t first : {0u, 3u}) {
                // Totals of 1 to 3 have no frame with index 3. Skipping them also keeps n above 0,
                // which matters because a count of 0 means the rest of the packet.
                if (first >= total)
                    continue;
                SCOPED_TRACE(testing::Message() << "type " << type << ", " << total << " frames from " << first);
                const uint32_t n = total - first;
                auto p = Network::AllocateAudioRtpPacket(type, total);
                uint8_t* payload = Network::PayloadPtr(*p);
                const size_t payloadBytes = size_t(total) * channels * bytes;
                for (size_t i = 0; i < payloadBytes; ++i)
                    payload[i] = uint8_t(random());
                // A model of the payload, starting from the same random bytes. Only samples that
                // should be written are changed in it, so comparing everything also finds writes
                // outside the run or into another channel.
                std::vector<uint8_t> expected(payload, payload + payloadBytes);
                // The interleaved write uses n * channels inputs from here on, at most 333 * 4 =
                // 1332, so the input list has to stay longer than that or the modulus breaks down.
                const size_t offset = random() % (inputs.size() - size_t(n) * channels);
                const float* src = inputs.data() + offset;

                // Reading first, from random bytes.
                for (uint32_t c = 0; c < channels; ++c) {
                    std::vector<float> got(n, 9.0f);
                    ASSERT_EQ(Network::GetAudioPayloadChan(*p, got.data(), c, 1, first, 0), n);
                    for (uint32_t k = 0; k < n; ++k) {
                        // In a four-channel 16-bit packet, frame 3 of channel 2 starts at (3 * 4 +
                        // 2) * 2 = 28.
                        const float want = PlainRead(payload + ((first + k) * channels + c) * bytes, bytes);
                        // Comparing the bytes tells 0.0 from -0.0, which == would treat as equal.
                        ASSERT_EQ(std::memcmp(&got[k], &want, 4), 0) << "read channel " << c << ", frame " << k;
                    }
                }
                std::vector<float> all(size_t(n) * channels, 9.0f);
                ASSERT_EQ(Network::GetAudioPayload(p.get(), all.data(), first, 0), n);
                for (size_t k = 0; k < all.size(); ++k) {
                    const float want = PlainRead(payload + (size_t(first) * channels + k) * bytes, bytes);
                    ASSERT_EQ(std::memcmp(&all[k], &want, 4), 0) << "interleaved read, sample " << k;
                }

                // One channel at a time: channel 0, then the last one.
                for (const uint32_t c : {0u, channels - 1}) {
                    // The start frame applies to the packet only; the source is read from its own
                    // beginning. Shifting it by c gives the two channels different samples, so a
                    // mix-up between them shows.
                    ASSERT_EQ(Network::AddAudioPayloadChan(*p, src + c, c, 1, first, n), n);
                    for (uint32_t k = 0; k < n; ++k) {
                        uint8_t* e = expected.data() + ((first + k) * channels + c) * bytes;
                        if (bytes == 2)
                            PlainWrite16(src[c + k], e);
                        else
                            PlainWrite24(src[c + k], e, false);
                    }
                    ASSERT_EQ(std::vector<uint8_t>(payload, payload + payloadBytes), expected) << "channel " << c;
                }
                // Interleaved.
                ASSERT_EQ(Network::SetAudioPayload(src, p.get(), first, n), n);
                // This replaces the run in all channels, including what the one-channel writes
                // left. In 24-bit packets a sample of -1.0 now has to read 0x800001 where it was
                // 0x800000 before.
                for (size_t k = 0; k < size_t(n) * channels; ++k) {
                    uint8_t* e = expected.data() + (size_t(first) * channels + k) * bytes;
                    if (bytes == 2)
                        PlainWrite16(src[k], e);
                    else
                        PlainWrite24(src[k], e, true);
                }
                ASSERT_EQ(std::vector<uint8_t>(payload, payload + payloadBytes), expected) << "interleaved";
            }
        }
    }
}

}  // namespace rtp_packet_test
