/*
 * Turns the panel's byte stream into frames with a state machine fed one byte at a time. The start
 * marker decides which table checks the type byte; an acknowledgement ends there, while a request
 * goes on to a payload whose length comes from the table or from a length field inside the frame.
 * TryParseByte copies a finished frame out and resets for the next, whereas OnParseByte leaves it
 * buffered.
 */
#include "FrontPanelProtoParser.h"

#include <algorithm>
#include <cstring>

#include "errors/ErrInfo.h"

namespace DotMatrix {

namespace frontpanel_parser_detail {

constexpr const char* kSourceFile = "FrontPanelProtoParser.cpp";

}  // namespace frontpanel_parser_detail

// A frame left in Complete by OnParseByte is handed out first, and the byte passed in that call is
// dropped unparsed.
bool FrontPanelProtoParser::TryParseByte(uint8_t byte, Message& message, uint64_t& length) {
    if (_state == State::Complete) {
        _HandOut(message, length);
        return true;
    }
    if (!_Step(byte))
        return false;
    _HandOut(message, length);
    return true;
}

void FrontPanelProtoParser::OnParseByte(uint8_t byte) {
    if (_state == State::Complete)
        return;
    _Step(byte);
}

bool FrontPanelProtoParser::_Step(uint8_t byte) {
    switch (_state) {
        case State::WaitStart:
            if (byte == Message::kRequestMarker || byte == Message::kAckMarker) {
                AddToBuffer(byte);
                _marker = byte;
                _state = State::WaitType;
            }
            return false;
        case State::WaitType:
            if (_marker == Message::kAckMarker)
                CheckAckType(byte);
            else
                CheckRequestType(byte);
            return _state == State::Complete;
        case State::ReadPayload: {
            AddToBuffer(byte);
            ++_payloadCount;
            // The table value holds only until the length field is in. For 0x10 the bytes 0x02
            // 0x00 give 2 + 512 = 514, since the field counts as payload too.
            if (_type == 0x01 && _payloadCount == 5)
                _ExpectPayload(5 + static_cast<uint64_t>(_buffer[6] / 8) * _buffer[5]);
            else if ((_type == 0x10 || _type == 0x11) && _payloadCount == 2)
                _ExpectPayload(2 + (static_cast<uint64_t>(_buffer[2]) << 8) + _buffer[3]);
            // The state is tested again because _ExpectPayload may just have switched to
            // SkipPayload. A 0x10 length field of zero expects 2 bytes, already counted, so the
            // frame ends on this byte.
            if (_state == State::ReadPayload && _payloadCount == _expectedPayload)
                _state = State::Complete;
            return _state == State::Complete;
        }
        case State::SkipPayload:
            // The count runs on from the payload bytes already read: a field of 0xFFFF expects
            // 65537, so 65535 more go by.
            if (++_payloadCount == _expectedPayload)
                SetState(State::WaitStart);
            return false;
        case State::Complete:
            return true;
    }
    return false;
}

void FrontPanelProtoParser::CheckRequestType(uint8_t type) {
    auto it = requestTypes.find(type);
    if (it == requestTypes.end()) {
        // The type byte is not looked at again as a possible start marker.
        SetState(State::WaitStart);
        return;
    }
    AddToBuffer(type);
    _type = type;
    _payloadCount = 0;
    // Set before _ExpectPayload, which may override it with SkipPayload. An empty payload, as for
    // type 0x14, must complete here, or the next frame's marker would be taken as payload.
    _state = State::ReadPayload;
    _ExpectPayload(it->second);
    if (_state == State::ReadPayload && _expectedPayload == 0)
        _state = State::Complete;
}

void FrontPanelProtoParser::CheckAckType(uint8_t type) {
    if (ackTypes.find(type) == ackTypes.end()) {
        SetState(State::WaitStart);
        return;
    }
    AddToBuffer(type);
    _type = type;
    _payloadCount = 0;
    _expectedPayload = 0;
    _state = State::Complete;
}

void FrontPanelProtoParser::_ExpectPayload(uint64_t payload) {
    _expectedPayload = payload;
    if (payload <= Message::kMaxPayload)
        return;
    // Skipped from here on: what was stored of the frame is given up, the rest goes by.
    ++_skippedFrames;
    _bufferCount = 0;
    _state = State::SkipPayload;
}

void FrontPanelProtoParser::AddToBuffer(uint8_t byte) {
    if (_bufferCount >= _buffer.size()) {
        SetState(State::WaitStart);
        ErrInfo ei("AddToBuffer", frontpanel_parser_detail::kSourceFile, __LINE__);
        ei.StrError("Buffer too small.");
        throw ei;
    }
    _buffer[_bufferCount++] = byte;
}

void FrontPanelProtoParser::SetState(State state) {
    _state = state;
    if (state != State::WaitStart)
        return;
    _bufferCount = 0;
    _expectedPayload = 0;
    _payloadCount = 0;
    _marker = 0;
    _type = 0;
}

void FrontPanelProtoParser::_HandOut(Message& message, uint64_t& length) {
    // What is buffered is the frame (2 + payload count bytes); a frame too long for a Message
    // was skipped, never buffered, so the bound below only guards a state set by hand.
    const size_t frameLength = std::min(_bufferCount, Message::kMaxSize);
    // Cleared first so that nothing of an earlier, longer frame remains past the new length.
    message.Clear();
    std::memcpy(message.bytes, _buffer.data(), frameLength);
    length = frameLength;
    SetState(State::WaitStart);
}

}  // namespace DotMatrix
