#pragma once

// One front-panel frame as it travels on the wire: a start marker (0xAA for a message, 0x55 for
// an acknowledgement), a type byte and up to 1029 payload bytes. A frame is always handled
// together with its length, the count of valid bytes (marker and type included); bytes past the
// length are zero. The record is plain bytes so that it can be copied into queues and sockets
// as it is.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace DotMatrix {

struct Message {
    // The types the service interprets; every other type byte is only framed by its length.
    enum class Type : uint8_t {
        ScreenRegion = 0x01,  // service to panel: a region of the screen image
        ButtonAction = 0x02,  // panel to service: button id, direction, action
        Version = 0x0e,       // panel to service: nine version bytes
    };

    static constexpr uint8_t kRequestMarker = 0xAA;
    static constexpr uint8_t kAckMarker = 0x55;
    static constexpr size_t kHeaderSize = 2;
    static constexpr size_t kMaxSize = 1031;
    static constexpr size_t kMaxPayload = kMaxSize - kHeaderSize;

    uint8_t bytes[kMaxSize];

    void Clear() { std::memset(bytes, 0, sizeof bytes); }
    uint8_t Marker() const { return bytes[0]; }
    uint8_t TypeByte() const { return bytes[1]; }
    bool IsAck() const { return bytes[0] == kAckMarker; }
    uint8_t* Payload() { return bytes + kHeaderSize; }
    const uint8_t* Payload() const { return bytes + kHeaderSize; }
};

static_assert(sizeof(Message) == Message::kMaxSize, "a frame record is exactly the largest frame");
static_assert(std::is_trivially_copyable_v<Message>, "frames are copied as plain bytes");
static_assert(std::is_standard_layout_v<Message>);

// "REQUEST" for a message frame, "ACK" for anything else: the word the log texts use.
inline const wchar_t* FrameKindText(const Message& message) {
    return message.bytes[0] == Message::kRequestMarker ? L"REQUEST" : L"ACK";
}

}  // namespace DotMatrix
