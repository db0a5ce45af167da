#pragma once

// RTP audio packets as the network audio devices speak them: a 12-byte fixed header followed
// by interleaved PCM frames. The payload-type number itself says the rate, the channel count
// and the sample width (the table in RtpPacket.cpp). 24-bit samples are big-endian; 16-bit
// samples are little-endian, as the devices send them.
//
// Everything here is stateless and lock-free; nothing reports an error: an absent or short
// packet, or a type without a sample width, simply reads or writes nothing.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "network/INet.h"

namespace Network {

// The 7-bit payload-type number; the system refers to the types by number.
enum RtpPayloadType : uint8_t {
    RtpPayloadNone = 0,
    RtpPayloadL24Stereo48kLegacy = 72,
    RtpPayloadL24Stereo44kLegacy = 74,
    RtpPayloadAudioNoPcm = 80,
    RtpPayloadOpus = 81,
    RtpPayloadL16Stereo48k = 95,
    RtpPayloadL24Stereo48k = 100,
    RtpPayloadL24Stereo44k = 101,
};

// A view of the first 12 bytes of a packet's data. Multi-byte fields are big-endian.
class RtpHeader {
public:
    static constexpr size_t kSize = 12;

    void Clear(uint8_t version);
    static constexpr size_t PayloadOffset() { return kSize; }
    uint8_t* PayloadPtr() { return _b + kSize; }
    const uint8_t* PayloadPtr() const { return _b + kSize; }

    uint8_t Version() const { return _b[0] >> 6; }
    void SetVersion(uint8_t v) { _b[0] = uint8_t((_b[0] & 0x3F) | ((v & 3) << 6)); }
    bool HasExt() const { return (_b[0] & 0x10) != 0; }
    void SetExt(bool on) { _b[0] = uint8_t(on ? (_b[0] | 0x10) : (_b[0] & ~0x10)); }
    bool MarkerBit() const { return (_b[1] & 0x80) != 0; }
    void SetMarkerBit(bool on) { _b[1] = uint8_t(on ? (_b[1] | 0x80) : (_b[1] & 0x7F)); }
    uint8_t PayloadType() const { return _b[1] & 0x7F; }
    void SetPayloadType(int type) { _b[1] = uint8_t((_b[1] & 0x80) | (type & 0x7F)); }
    uint16_t SeqNum() const { return uint16_t((_b[2] << 8) | _b[3]); }
    void SetSeqNum(uint16_t v) {
        _b[2] = uint8_t(v >> 8);
        _b[3] = uint8_t(v);
    }
    uint32_t Timestamp() const { return _Get32(4); }
    void SetTimestamp(uint32_t v) { _Set32(4, v); }
    uint32_t SSrc() const { return _Get32(8); }
    void SetSSrc(uint32_t v) { _Set32(8, v); }

    bool IsAudioPayload() const { return IsAudioPayloadType(PayloadType()); }
    bool IsOpusPayload() const { return PayloadType() == RtpPayloadOpus; }
    uint32_t AudioPayloadChannels() const { return AudioNumChannelsFromPayloadType(PayloadType()); }
    uint32_t AudioPayloadBytePerSample() const { return AudioBytePerSampleFromPayloadType(PayloadType()); }

    // The type table; every number outside 72..125 gives 0 / false.
    static bool IsAudioPayloadType(int type);
    static uint32_t AudioSampleRateFromPayloadType(int type);
    static uint32_t AudioNumChannelsFromPayloadType(int type);
    static uint32_t AudioBytePerSampleFromPayloadType(int type);
    // Audio and not one of the legacy numbers 72, 74, 84, 86, 88.
    static bool IsStandardPayloadType(int type);
    static int ConvertToStandard(int type);
    static int ConvertToLegacy(int type);
    // 48000 -> 100, 44100 -> 101, else 0.
    static int AudioGetDefaultPayloadTypeFromFreq(uint32_t rate);
    // The 16-bit type for a rate and channel count, 0 when there is none.
    static int AudioGetPayloadType(uint32_t rate, uint32_t channels);
    // 12 + channels x frames x bytes for an audio type (12 for 80 and 81), 0 otherwise.
    static size_t GetPacketSizeInBytes(int type, uint32_t frames);

    uint8_t* Bytes() { return _b; }
    const uint8_t* Bytes() const { return _b; }

private:
    uint32_t _Get32(int at) const {
        return (uint32_t(_b[at]) << 24) | (uint32_t(_b[at + 1]) << 16) | (uint32_t(_b[at + 2]) << 8) | _b[at + 3];
    }
    void _Set32(int at, uint32_t v) {
        _b[at] = uint8_t(v >> 24);
        _b[at + 1] = uint8_t(v >> 16);
        _b[at + 2] = uint8_t(v >> 8);
        _b[at + 3] = uint8_t(v);
    }
    uint8_t _b[kSize];
};
static_assert(sizeof(RtpHeader) == 12);

// A legacy type gets 0x80 | type in byte 1; any other (2 x type) mod 256, which for the
// standard forms of the legacy types is the legacy marking (marker + legacy type).
void SetLegacyPayloadType(RtpHeader& header, int type);

// A packet of exactly GetPacketSizeInBytes(type, frames) bytes with a version-2 header of that
// type (legacy types marked); the payload is left as allocated. A non-audio type gives an
// empty packet.
std::unique_ptr<Packet> AllocateAudioRtpPacket(int type, uint32_t frames);
// Makes `packet` what AllocateAudioRtpPacket(type, frames) returns, in its own storage; false
// (nothing changed) when that storage is too small, so that a sender can reuse its packets.
bool ResetAudioRtpPacket(Packet& packet, int type, uint32_t frames);

// The header at the packet's data; null when the packet is shorter than 12 bytes.
RtpHeader* GetHeader(Packet& packet);
const RtpHeader* GetHeader(const Packet& packet);
void SetHeader(Packet& packet, const RtpHeader& header);
uint8_t* PayloadPtr(Packet& packet);
size_t PayloadSize(const Packet& packet);
// Whole frames in the payload (0 for a type without a sample width).
uint32_t AudioPayloadSmplSize(const Packet& packet);
// Data size = bytes + 12, cut to 1472 (then false).
bool SetPayloadSize(Packet& packet, size_t bytes);

// Per-channel operations: offsets and counts in frames; step is the distance in floats between
// successive samples of the caller's buffer. They return the frames handled. A write may read
// and store back the other channels' bytes of the frames it covers (unchanged): the channels of
// one packet are written by one thread.
uint32_t SetAudioPayloadChan(Packet& packet, const float* src, uint32_t channel, uint32_t step);
uint32_t AddAudioPayloadChan(Packet& packet, const float* src, uint32_t channel, uint32_t step, uint32_t first,
                             uint32_t count);
uint32_t ClrAudioPayloadChan(Packet& packet, uint32_t channel, uint32_t first, uint32_t count);
// count 0: all frames from `first` on.
uint32_t GetAudioPayloadChan(const Packet& packet, float* dst, uint32_t channel, uint32_t step, uint32_t first,
                             uint32_t count);
// All channels interleaved; count 0: all frames from `first` on.
uint32_t GetAudioPayload(const Packet* packet, float* dst, uint32_t first, uint32_t count);
// Every frame of channels 0..channels-1, `channels` floats per frame.
uint32_t GetAudioPayload(const Packet& packet, float* dst, uint32_t channels);
// Interleaved write; count 0: all frames from `first` on. 24-bit samples clip only outside
// [-1, 1], so -1.0 becomes -8388607 here.
uint32_t SetAudioPayload(const float* src, Packet* packet, uint32_t first, uint32_t count);

// A value holding a shared packet (possibly none); its members act on that packet.
class RtpPacket {
public:
    RtpPacket() = default;
    explicit RtpPacket(std::shared_ptr<Packet> packet) : _packet(std::move(packet)) {}
    virtual ~RtpPacket() = default;
    RtpPacket(const RtpPacket&) = default;
    RtpPacket& operator=(const RtpPacket&) = default;

    const std::shared_ptr<Packet>& GetPacket() const { return _packet; }

    RtpHeader* GetHeader() { return _packet ? Network::GetHeader(*_packet) : nullptr; }
    void SetHeader(const RtpHeader& h) {
        if (_packet)
            Network::SetHeader(*_packet, h);
    }
    uint8_t* PayloadPtr() { return _packet ? Network::PayloadPtr(*_packet) : nullptr; }
    size_t PayloadSize() const { return _packet ? Network::PayloadSize(*_packet) : 0; }
    uint32_t AudioPayloadSmplSize() const { return _packet ? Network::AudioPayloadSmplSize(*_packet) : 0; }
    uint32_t SetAudioPayloadChan(const float* src, uint32_t channel, uint32_t step) {
        return _packet ? Network::SetAudioPayloadChan(*_packet, src, channel, step) : 0;
    }
    uint32_t AddAudioPayloadChan(const float* src, uint32_t channel, uint32_t step, uint32_t first, uint32_t count) {
        return _packet ? Network::AddAudioPayloadChan(*_packet, src, channel, step, first, count) : 0;
    }
    uint32_t ClrAudioPayloadChan(uint32_t channel, uint32_t first, uint32_t count) {
        return _packet ? Network::ClrAudioPayloadChan(*_packet, channel, first, count) : 0;
    }
    uint32_t GetAudioPayloadChan(float* dst, uint32_t channel, uint32_t step, uint32_t first, uint32_t count) const {
        return _packet ? Network::GetAudioPayloadChan(*_packet, dst, channel, step, first, count) : 0;
    }
    uint32_t GetAudioPayload(float* dst, uint32_t first) const {
        return Network::GetAudioPayload(_packet.get(), dst, first, 0);
    }

private:
    std::shared_ptr<Packet> _packet;
};

}  // namespace Network
