#pragma once

// The WebSocket controller (id 10): the sending side of "/notify". When the service has started
// (110002) it takes the route from the REST controller and starts the web data sender, a thread
// that ticks every 100 ms (drift compensated) while somebody sees what it sends: a "/notify"
// client or a connected front panel. Without either it sleeps until one comes (the route and the
// panel wake it), so an idle service does not tick. Each tick hands the player's output levels
// and those of every retransmission channel to the front panel's meters and, only while a client
// is connected, sends on "/notify":
//
//     levels  one message: "tokn" + "mlvl" of the player, then of each channel
//     "apiv"  the processor's read-only parameters, 12-byte records {u32 index, f64 value}
//     "appc"  one byte, 0xFF / 0x00, when the processor's changed flag differs from the last sent
//     "apup"  the processor elements to fetch again, u32 each
//     "mpxc"  the MPX clipper count (held for 2 s after a rise), when it changed
//     "rndr"  no payload, once after the render graph was rebuilt
//
// in that order, each as its own binary message. It also keeps the MPX level window behind
// GetMpxAverageLevel. The thread reads only getters that guard themselves (none waits on an
// audio thread) and the route only queues, so a tick never waits on a client. The service
// stopping (110003) or Deinit ends the thread at once, without waiting out the tick.
//
// Other controllers put their own messages on "/notify" from any thread with SendBinaryData,
// SendStringData and SendMsg; these queue on the route and never wait on the network.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/VexoPlayerController.h"
#include "errors/LogStream.h"
#include "notify/IMpxLevelSource.h"
#include "notify/INotifySink.h"
#include "notify/MpxLevelWindow.h"

namespace Core {
class BaseBrain;
class IWebSocketRoute;
}  // namespace Core

namespace VexoPlayer {

class FrontPanelController;
class PlayerController;
class RetransmissionController;

class WebSocketController : public Controller, public INotifySink, public IMpxLevelSource {
public:
    using MessageSink = std::function<void(const std::vector<uint8_t>& message)>;

    explicit WebSocketController(Core::BaseBrain& brain);
    ~WebSocketController() override;

    // Brain thread. Init: "Can`t find RestController" / "Can`t find Notify route" in the debug log
    // and nothing started, or the route kept and the sender started (a running one is stopped
    // first). Deinit: the sender stopped and joined, the route let go; again: nothing.
    void Init();
    void Deinit();

    // Any thread; each message queues on the route. Without one, "WebIndicatorRouter is empty" is
    // logged once until a route is taken (a web audio output sends ten times a second, and before
    // REST is up, or without it, every send would say so). The bytes unchanged as one binary
    // message; true.
    bool SendBinaryData(const std::vector<uint8_t>& bytes) override;
    // False, and nothing sent, unless the tag has exactly 4 characters (or for a text past 32
    // bits of length); otherwise one message: the tag, the text length as u32 little-endian, the
    // text and one byte 0 outside the length; true.
    bool SendStringData(std::string_view tag, std::string_view text) override;
    // As SendStringData for a chunk without payload: the tag and length 0 (8 bytes).
    bool SendMsg(std::string_view tag);
    // The route's; false without one.
    bool HasConnections() const;
    // Whether a message sent now reaches anybody: a client of the route or the test hook's sink.
    bool HasReceivers() const override;
    // Any thread: the mean of the MPX output readings since the previous call (at most the last
    // 10; 0 with none), and the window emptied.
    float GetMpxAverageLevel() override;

    // Any thread: a client came; a sender asleep for want of one ticks at once.
    void WakeSender() override;
    // Any thread: the watcher is called, on the thread that brings it, whenever a receiver may
    // have come (a "/notify" connection, the test hook's sink), so that an output that sleeps
    // while nobody listens wakes. The key removes it; once RemoveReceiverWatcher returns it is
    // not running and is not called again.
    uint64_t AddReceiverWatcher(std::function<void()> watcher) override;
    void RemoveReceiverWatcher(uint64_t key) override;

    // Test hook: every message of SendBinaryData, SendStringData and SendMsg is also handed to
    // the sink (on the sending thread), with or without a route; empty: none.
    void SetMessageSink(MessageSink sink);

private:
    struct Peers {
        PlayerController* Player = nullptr;
        RetransmissionController* Retransmission = nullptr;
        FrontPanelController* FrontPanel = nullptr;
    };
    class SenderState;

    void _Run(std::shared_ptr<Core::IWebSocketRoute> route);
    void _Tick(const Peers& peers, Core::IWebSocketRoute& route, SenderState& state);
    // False when the controller stopped while waiting.
    bool _WaitTick(int64_t delayMs);
    // Whether anybody sees a tick: a client of the route, a connected panel.
    static bool _HasClients(const Peers& peers, const Core::IWebSocketRoute& route);
    // Sleeps until WakeSender or for a second at most; false when the controller stopped.
    bool _WaitForClient();
    std::shared_ptr<Core::IWebSocketRoute> _Route() const;
    void _Deliver(const std::vector<uint8_t>& message);
    // A receiver may have come: the sender and every receiver watcher are woken.
    void _ReceiverCame();
    void _Log(std::wstring_view text) const;

    Dbg::LogHolder _log;  // its stream's records, and the debug log the failure texts go to

    mutable std::mutex _routeMutex;  // guards only the pointer: copied out, used outside
    std::shared_ptr<Core::IWebSocketRoute> _route;
    std::atomic<bool> _noRouteSaid{false};  // "WebIndicatorRouter is empty" logged since the last route

    std::mutex _runMutex;  // the running flag's wake-up; held only to change or test the flag
    std::condition_variable _wake;
    bool _running = false;
    bool _clientCame = false;  // WakeSender since the sender last looked
    std::thread _sender;  // brain thread

    std::mutex _mpxMutex;  // guards only the window
    MpxLevelWindow _mpxWindow;

    mutable std::mutex _sinkMutex;  // guards only the sink
    MessageSink _sink;

    std::mutex _watchersMutex;  // held while the watchers run
    std::map<uint64_t, std::function<void()>> _receiverWatchers;
    uint64_t _nextWatcherKey = 1;
};

}  // namespace VexoPlayer
