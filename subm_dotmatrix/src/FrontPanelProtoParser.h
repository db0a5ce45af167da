#pragma once

// Cuts front-panel frames out of the byte stream that the panel sends. Frames carry no length
// field of their own (apart from types 0x01, 0x10 and 0x11) and no checksum: the parser knows
// each type's payload length from its tables, drops bytes outside a frame that are no start
// marker and ends a frame whose type its marker's table does not hold.
//
// The stream comes from a remote, unauthenticated peer, so no frame that cannot fit a
// `Message` is ever stored: as soon as a frame's own length field makes it longer than 1031
// bytes, the rest of that frame is skipped unstored and counted, and the parser looks for the
// next start marker. TryParseByte therefore never raises.
//
// One parser serves one byte stream from one thread; it holds no lock.
//
//     DotMatrix::FrontPanelProtoParser parser(DotMatrix::GetFrontPanelTypeTables());
//     DotMatrix::Message frame{};
//     uint64_t length = 0;
//     for (uint8_t b : bytes)
//         if (parser.TryParseByte(b, frame, length))
//             Handle(frame, length);

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "FrontPanelTypeTables.h"
#include "Message.h"

namespace DotMatrix {

class FrontPanelProtoParser {
public:
    enum class State : uint8_t {
        WaitStart = 1,
        WaitType = 2,
        ReadPayload = 3,
        Complete = 4,     // reached only through OnParseByte
        SkipPayload = 5,  // the rest of a frame too long for a Message goes by unstored
    };

    static constexpr size_t kBufferSize = 2048;

    FrontPanelProtoParser() = default;
    explicit FrontPanelProtoParser(const FrontPanelTypeTables& tables) { SetTypeTables(tables); }

    void SetTypeTables(const FrontPanelTypeTables& tables) {
        requestTypes = tables.requestTypes;
        ackTypes = tables.ackTypes;
    }

    // One byte of the stream; true when it completed a frame, which is then in `message`
    // (zero past `length`) and the parser waits for the next start marker. Never raises.
    bool TryParseByte(uint8_t byte, Message& message, uint64_t& length);
    // The same steps without handing the frame out: a completed frame stays buffered in
    // Complete, and further bytes are ignored until SetState.
    void OnParseByte(uint8_t byte);
    // The type step of a frame begun with 0xAA, and of one begun with 0x55.
    void CheckRequestType(uint8_t type);
    void CheckAckType(uint8_t type);
    // Appends one byte to the buffer. A full buffer raises ErrInfo "Buffer too small." (made at
    // "AddToBuffer"); the byte is not stored and the parser is back in WaitStart.
    void AddToBuffer(uint8_t byte);
    // WaitStart also clears the buffer count, the expected and received payload counts, the
    // marker and the type.
    void SetState(State state);

    State GetState() const { return _state; }
    size_t GetBufferedCount() const { return _bufferCount; }
    uint64_t GetExpectedPayload() const { return _expectedPayload; }
    uint64_t GetPayloadCount() const { return _payloadCount; }
    uint8_t GetMarker() const { return _marker; }
    uint8_t GetType() const { return _type; }
    // Frames skipped for their length since the parser was made (never cleared by SetState).
    uint64_t GetSkippedFrames() const { return _skippedFrames; }

    std::map<uint8_t, uint64_t> requestTypes;
    std::map<uint8_t, uint64_t> ackTypes;

private:
    // Steps 1 to 3 for one byte; true when a frame has just completed (state Complete).
    bool _Step(uint8_t byte);
    // The frame's length is known: read its payload, or skip it when it cannot fit a Message.
    void _ExpectPayload(uint64_t payload);
    void _HandOut(Message& message, uint64_t& length);

    State _state = State::WaitStart;
    std::array<uint8_t, kBufferSize> _buffer{};
    size_t _bufferCount = 0;
    uint64_t _expectedPayload = 0;
    uint64_t _payloadCount = 0;
    uint8_t _marker = 0;
    uint8_t _type = 0;
    uint64_t _skippedFrames = 0;
};

}  // namespace DotMatrix
