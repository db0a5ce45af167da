/*
 * Frames outgoing messages and passes them to one replaceable sink, on the sender's thread. Both
 * send methods end in _Deliver, which shares only the sink with SetMessageSink, under a mutex.
 */
#include "WebSocketController.h"

#include <utility>

#include "CoreBaseBrain.h"
#include "text/text_conv.h"

namespace VexoPlayer {

WebSocketController::WebSocketController(Core::BaseBrain& brain)
    : Controller(brain, ControllerId::WebSocket), _log(L"WebSocketController", true, 1) {
    _log.LogRecord("WebSocketController", L"no WebSocket clients");
}

WebSocketController::~WebSocketController() {
    _log.LogRecord("~WebSocketController", L"");
}

void WebSocketController::SetMessageSink(MessageSink sink) {
    std::lock_guard<std::mutex> lock(_sinkMutex);
    _sink = std::move(sink);
}

// The sink is copied under the lock and called outside it, so a sink may itself call
// SetMessageSink without deadlock. A sink just replaced can still receive a message already on its
// way.
void WebSocketController::_Deliver(const std::vector<uint8_t>& message) {
    MessageSink sink;
    {
        std::lock_guard<std::mutex> lock(_sinkMutex);
        sink = _sink;
    }
    if (sink)
        sink(message);
}

// True even when no sink is set and the bytes go nowhere.
bool WebSocketController::SendBinaryData(const std::vector<uint8_t>& bytes) {
    _log.LogRecord(__func__, std::to_wstring(bytes.size()) + L" bytes");
    _Deliver(bytes);
    return true;
}

bool WebSocketController::SendStringData(std::string_view tag, std::string_view text) {
    if (tag.size() != 4) {
        _log.LogRecord(__func__, L"tag not of 4 characters: " + text::UTF8_UTF16(tag));
        return false;
    }
    // A text longer than 32 bits can count cannot be framed; it is refused, not cut.
    if (text.size() > UINT32_MAX) {
        _log.LogRecord(__func__, L"text too long for tag " + text::UTF8_UTF16(tag));
        return false;
    }
    std::vector<uint8_t> message;
    // 4 tag bytes, 4 length bytes and the closing 0 make the 9.
    message.reserve(9 + text.size());
    message.insert(message.end(), tag.begin(), tag.end());
    const uint32_t length = static_cast<uint32_t>(text.size());
    // Lowest byte first: a length of 300 (0x12C) goes out as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        message.push_back(static_cast<uint8_t>(length >> shift));
    message.insert(message.end(), text.begin(), text.end());
    message.push_back(0);
    _log.LogRecord(__func__, text::UTF8_UTF16(tag) + L" " + std::to_wstring(message.size()) + L" bytes");
    _Deliver(message);
    return true;
}

float WebSocketController::GetMpxAverageLevel() {
    _log.LogRecord(__func__, L"0");
    return 0.0f;
}

}  // namespace VexoPlayer
