#pragma once

// The WebSocket controller (id 10) as the service has it without the "/notify" WebSocket: no
// sender thread and no clients. The send operations build each message as it would go out
// (a chunk of tag, length and payload) and hand it to the message sink a test may set, and
// write one record each to the debug stream "WebSocketController". The route to the clients
// and the sender thread come behind this same surface.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "VexoPlayerController.h"
#include "errors/LogStream.h"

namespace Core {
class BaseBrain;
}

namespace VexoPlayer {

class WebSocketController : public Controller {
public:
    using MessageSink = std::function<void(const std::vector<uint8_t>& message)>;

    explicit WebSocketController(Core::BaseBrain& brain);
    ~WebSocketController() override;

    // Any thread. One binary message of the bytes unchanged; true.
    bool SendBinaryData(const std::vector<uint8_t>& bytes);
    // Any thread. False, and nothing sent, unless the tag has exactly 4 characters; otherwise
    // one message: the tag, the text length as unsigned 32-bit little-endian, the text and one
    // byte 0 outside the length; true.
    bool SendStringData(std::string_view tag, std::string_view text);
    // The linear average level of the MPX output: 0, there is none.
    float GetMpxAverageLevel();

    // Every message sent from now on goes to the sink (on the sending thread); empty: none.
    void SetMessageSink(MessageSink sink);

private:
    void _Deliver(const std::vector<uint8_t>& message);

    Dbg::LogHolder _log;
    std::mutex _sinkMutex;  // guards only the sink
    MessageSink _sink;
};

}  // namespace VexoPlayer
