#pragma once

// The player's end of the front-panel link. It makes the link listening on the configured
// address and port, acknowledges every message frame of the panel, turns the panel's frames
// into events for its listener (the front-panel controller's own queue) and sends the screen
// regions it is handed as region frames that wait for the panel's reply.
//
//     FrontPanelManager manager(controllerQueue);
//     ErrInfo made = manager.CreateXchngProto(L"127.0.0.1", 9070, 230400, L"/dev/ttyS0");
//     ErrInfo started = manager.StartXchng();   // logs "FrontPanelManager: listening on …"
//     manager.SendScreenRedrawRequest(rect, bytes);
//     manager.StopXchng();
//     manager.RemoveXchngProto();
//
// The panel is an unauthenticated peer, so what it can make us queue is bounded: at most
// kMaxPendingInputEvents of its events wait unhandled at the listener, and acknowledgements and
// regions are queued only while fewer than kMaxQueuedFrames frames wait to be sent. What goes
// over a bound is dropped, with one record per run of drops.
//
// Connected, Disconnected and Received come on the link's reactor thread; the other operations
// are called from the controller's work, one at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IFrontPanelListener.h"
#include "IFrontPanelProto.h"
#include "errors/ErrInfo.h"
#include "network/INet.h"

class IDebugLog;

namespace DotMatrix::Graphics {
struct Rectangle;
}
namespace Sync {
class IEventListener;
}

namespace VexoPlayer {

class FrontPanelManager : public DotMatrix::IFrontPanelListener {
public:
    // For a local bridge or emulator; a panel wired over the network needs an internal address.
    static constexpr const wchar_t* kDefaultListenAddress = L"127.0.0.1";
    static constexpr uint32_t kMaxPendingInputEvents = 64;
    static constexpr size_t kMaxQueuedFrames = 256;
    // The packed bytes of the largest region a frame carries (the whole screen).
    static constexpr size_t kMaxRegionBytes = DotMatrix::Message::kMaxSize - 7;

    explicit FrontPanelManager(Sync::IEventListener& listener, DotMatrix::FrontPanelProtoOptions options = {});
    ~FrontPanelManager() override;
    FrontPanelManager(const FrontPanelManager&) = delete;
    FrontPanelManager& operator=(const FrontPanelManager&) = delete;

    // Makes the link on "<listenAddress>:<port>" (numeric address; port 0: the system's choice)
    // unless one exists. The baud rate and the device path belong to a serial panel and are
    // not used by the TCP link.
    ErrInfo CreateXchngProto(const std::wstring& listenAddress, uint32_t port, uint32_t baudRate,
                             const std::wstring& devicePath);
    // Starts listening; the failure says which address could not be listened on.
    ErrInfo StartXchng();
    // Stops listening and closes the panel's connection; the manager is no longer connected.
    void StopXchng();
    void RemoveXchngProto();

    // The bound address and port; unset while not listening.
    Network::SockAddr GetListenAddress() const;
    bool IsConnected() const { return _connected.load(); }

    // Queued only while a panel is connected.
    void SendACK(uint8_t type);
    void SendScreenRedrawRequest(const DotMatrix::Graphics::Rectangle& rect, const std::vector<uint8_t>& bytes);

    // DotMatrix::IFrontPanelListener (the link's reactor thread)
    void Connected() override;
    void Disconnected() override;
    void Received(const DotMatrix::Message& message, uint64_t length) override;

private:
    std::shared_ptr<DotMatrix::IFrontPanelProto> _Transport() const;
    // Queues the frame when fewer than kMaxQueuedFrames wait; `what` names it in the record.
    void _Queue(const std::shared_ptr<DotMatrix::IFrontPanelProto>& transport, const DotMatrix::Message& message,
                uint64_t length, bool waitForReply, const wchar_t* what);
    // A token counting one more unhandled input event; empty when the bound is reached.
    std::shared_ptr<void> _TakeInputToken();
    void _Log(std::wstring&& text, int level) const;

    Sync::IEventListener& _listener;
    std::shared_ptr<IDebugLog> _log;
    const DotMatrix::FrontPanelProtoOptions _options;
    const bool _logOn;  // the debug-log stream "FrontPanelProto", handed to the link's Start

    mutable std::mutex _transportMutex;  // the pointer only; never held across a link call
    std::shared_ptr<DotMatrix::IFrontPanelProto> _transport;

    std::atomic<bool> _connected{false};
    // Outlives the manager in the tokens of events still at the listener.
    std::shared_ptr<std::atomic<uint32_t>> _pendingInputs = std::make_shared<std::atomic<uint32_t>>(0);
    std::atomic<bool> _dropping{false};         // in a run of events dropped over the bound
    std::atomic<bool> _queueFull{false};        // in a run of frames dropped over the queue bound
    std::atomic<bool> _oversizeLogged{false};   // a region larger than a frame was logged
};

}  // namespace VexoPlayer
