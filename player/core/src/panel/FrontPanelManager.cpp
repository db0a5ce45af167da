/*
 * Translates between a panel's message frames and the events of one listener. Incoming requests
 * are acknowledged first, then version and button frames become events, while outgoing screen
 * regions and acknowledgements pass through one bounded send step. A link has to be created before
 * it can be started; removing it detaches this object as the link's listener. The link pointer is
 * shared under a mutex and the connected flag is atomic, so sending, stopping and the link's
 * reports may overlap. Two limits keep a slow panel or a slow listener from piling up work.
 */
#include "panel/FrontPanelManager.h"

#include <algorithm>
#include <utility>

#include "SyncEvent.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "graphics/QmScreen.h"
#include "panel/FrontPanelEvents.h"
#include "text/string_format.h"

namespace VexoPlayer {

namespace frontpanel_manager_detail {

constexpr const char* kSourceFile = "FrontPanelManager.cpp";
// Bytes 0 to 6 of a region frame: marker, type, a zero, then x, y, width and height; the pixel
// bytes start at offset 7.
constexpr uint64_t kRegionHeader = 7;
// Handled apart from unknown types so that it raises no event and no log line about an unknown
// message; the acknowledgement is its whole answer.
constexpr uint8_t kTypeAlive = 0x30;

}  // namespace frontpanel_manager_detail

using DotMatrix::Message;

// The log switch is read once here and handed to the link at start, so changing it later does not
// affect this manager.
FrontPanelManager::FrontPanelManager(Sync::IEventListener& listener, DotMatrix::FrontPanelProtoOptions options)
    : _listener(listener), _log(Environment()->DebugLog()), _options(options),
      _logOn(_log && _log->IsLogEnabled(L"FrontPanelProto")) {}

FrontPanelManager::~FrontPanelManager() {
    // The link calls back into this object, so it must be detached before the members those
    // reports use are destroyed.
    RemoveXchngProto();
}

// Only the address and port choose the link; baud rate and device path are ignored. Calling again
// while a link exists succeeds without making another or applying the new address.
ErrInfo FrontPanelManager::CreateXchngProto(const std::wstring& listenAddress, uint32_t port, uint32_t baudRate,
                                            const std::wstring& devicePath) {
    (void)baudRate;
    (void)devicePath;
    ErrInfo ei("CreateXchngProto", frontpanel_manager_detail::kSourceFile, __LINE__);
    if (port > 65535)
        return ei.StrError(wstring_format(L"front-panel port %u is not a TCP port", port));
    std::shared_ptr<DotMatrix::IFrontPanelProto> made;
    {
        std::lock_guard<std::mutex> lock(_transportMutex);
        if (_transport)
            return ei;
        _transport = DotMatrix::IFrontPanelProto::Create(
            wstring_format(L"%ls:%u", listenAddress.c_str(), port), _options);
        // The copy lets the listener be added after the lock is released, while still keeping the
        // link alive.
        made = _transport;
    }
    if (!made)
        return ei.StrError("Couldn't create the front-panel link");
    ErrInfo added = made->AddListener(this);
    if (!added.IsOk())
        added.AddError(L"front-panel manager as listener of its link");
    return added;
}

ErrInfo FrontPanelManager::StartXchng() {
    ErrInfo ei("StartXchng", frontpanel_manager_detail::kSourceFile, __LINE__);
    std::shared_ptr<DotMatrix::IFrontPanelProto> transport = _Transport();
    if (!transport)
        return ei.StrError("No front-panel link made");
    ErrInfo started = transport->Start(_logOn);
    if (!started.IsOk())
        return started;
    _Log(L"listening on " + transport->GetListenAddress().ToString(), 1);
    return ei;
}

void FrontPanelManager::StopXchng() {
    std::shared_ptr<DotMatrix::IFrontPanelProto> transport = _Transport();
    if (!transport)
        return;
    // The link closes its connection without reporting it: nothing is queued for a panel that
    // is gone.
    transport->Stop();
    // Since the stop is not reported, the flag has to be cleared here; otherwise sends would still
    // be queued and the panel would still count as connected.
    _connected.store(false);
}

void FrontPanelManager::RemoveXchngProto() {
    std::shared_ptr<DotMatrix::IFrontPanelProto> transport = _Transport();
    if (!transport)
        return;
    // Outside the pointer's lock: removal waits for a report under way, which reads the pointer.
    // Afterwards the link reports nothing more to this manager.
    ErrInfo removed = transport->RemoveListener(this);
    removed.Silent();
    std::lock_guard<std::mutex> lock(_transportMutex);
    // The lock was free during the removal, so the pointer is cleared only if it still holds the
    // link that was detached.
    if (_transport == transport)
        _transport.reset();
}

Network::SockAddr FrontPanelManager::GetListenAddress() const {
    std::shared_ptr<DotMatrix::IFrontPanelProto> transport = _Transport();
    return transport ? transport->GetListenAddress() : Network::SockAddr();
}

// Callers get their own reference, so the link outlives a concurrent removal and is never called
// with the mutex held.
std::shared_ptr<DotMatrix::IFrontPanelProto> FrontPanelManager::_Transport() const {
    std::lock_guard<std::mutex> lock(_transportMutex);
    return _transport;
}

void FrontPanelManager::SendACK(uint8_t type) {
    if (!_connected.load())
        return;
    std::shared_ptr<DotMatrix::IFrontPanelProto> transport = _Transport();
    if (!transport)
        return;
    Message ack;
    ack.Clear();
    ack.bytes[0] = Message::kAckMarker;
    ack.bytes[1] = type;
    // An acknowledgement is only marker and type, and expects no reply itself.
    _Queue(transport, ack, Message::kHeaderSize, false, L"acknowledgement");
}

void FrontPanelManager::SendScreenRedrawRequest(const DotMatrix::Graphics::Rectangle& rect,
                                                const std::vector<uint8_t>& bytes) {
    if (!_connected.load())
        return;
    // Checked before the copy below, which writes into the frame's fixed array without a bound of
    // its own.
    if (bytes.size() > kMaxRegionBytes) {
        // The screens never make one; a frame cannot carry it.
        if (!_oversizeLogged.exchange(true))
            _Log(wstring_format(L"screen region (%d, %d, %d, %d) of %zu bytes is larger than a frame (%zu); not sent",
                                rect.x, rect.y, rect.width, rect.height, bytes.size(), kMaxRegionBytes),
                 0);
        return;
    }
    std::shared_ptr<DotMatrix::IFrontPanelProto> transport = _Transport();
    if (!transport)
        return;
    Message frame;
    frame.Clear();
    frame.bytes[0] = Message::kRequestMarker;
    frame.bytes[1] = static_cast<uint8_t>(Message::Type::ScreenRegion);
    frame.bytes[2] = 0;
    // Position and size travel as single bytes, so each must lie within 0 to 255.
    frame.bytes[3] = static_cast<uint8_t>(rect.x);
    frame.bytes[4] = static_cast<uint8_t>(rect.y);
    frame.bytes[5] = static_cast<uint8_t>(rect.width);
    frame.bytes[6] = static_cast<uint8_t>(rect.height);
    std::copy(bytes.begin(), bytes.end(), frame.bytes + frontpanel_manager_detail::kRegionHeader);
    // The length covers header and pixels: 32 pixel bytes give a frame of 39. The link is told to
    // wait for the panel's reply to it.
    _Queue(transport, frame, frontpanel_manager_detail::kRegionHeader + bytes.size(), true, L"screen region");
}

void FrontPanelManager::_Queue(const std::shared_ptr<DotMatrix::IFrontPanelProto>& transport, const Message& message,
                               uint64_t length, bool waitForReply, const wchar_t* what) {
    if (transport->GetQueuedFrames() >= kMaxQueuedFrames) {
        // The exchange logs only the first drop of a full spell; the next accepted frame clears
        // the flag. Acknowledgements are dropped here as well.
        if (!_queueFull.exchange(true))
            _Log(wstring_format(L"send queue holds %zu frames; %ls dropped until it drains", kMaxQueuedFrames, what),
                 0);
        return;
    }
    _queueFull.store(false);
    transport->AddMessage(message, length, waitForReply);
}

std::shared_ptr<void> FrontPanelManager::_TakeInputToken() {
    std::shared_ptr<std::atomic<uint32_t>> pending = _pendingInputs;
    // fetch_add returns the count before this event, so with a limit of 3 the third event sees 2
    // and passes, while the fourth sees 3, takes its increment back and is refused.
    if (pending->fetch_add(1) >= kMaxPendingInputEvents) {
        pending->fetch_sub(1);
        if (!_dropping.exchange(true))
            _Log(wstring_format(L"%u panel events wait to be handled; further ones dropped until they are",
                                kMaxPendingInputEvents),
                 0);
        return nullptr;
    }
    _dropping.store(false);
    // The pointer merely has to be non-null for the caller's test; the work is in the deleter,
    // which lowers the count. It captures the shared counter, so an event released after this
    // manager is gone still has a valid counter.
    return std::shared_ptr<void>(pending.get(), [pending](void*) { pending->fetch_sub(1); });
}

void FrontPanelManager::Connected() {
    // Every accepted connection, a replacement too: the new panel shows nothing yet and needs
    // the whole screen.
    _connected.store(true);
    // The flag is set first because the listener may answer the event with a redraw at once, and
    // regions are dropped while it is false.
    _listener.OnEvent(std::make_shared<FrontPanelConnectedEvent>());
    _Log(L"front panel device connected", 4);
}

void FrontPanelManager::Disconnected() {
    // Reports a disconnect once per connected spell; after a stop has cleared the flag, a late
    // report raises nothing.
    if (!_connected.exchange(false))
        return;
    _listener.OnEvent(std::make_shared<FrontPanelDisconnectedEvent>());
    _Log(L"front panel device disconnected", 4);
}

void FrontPanelManager::Received(const Message& message, uint64_t length) {
    const uint8_t type = message.TypeByte();
    if (message.Marker() == Message::kAckMarker) {
        // The send queue has been told of the reply already.
        _Log(wstring_format(L"received ACK %u", static_cast<unsigned>(type)), 5);
        // Acknowledgements are not acknowledged in turn, or the two sides could answer each other
        // endlessly.
        return;
    }
    if (message.Marker() != Message::kRequestMarker)
        return;
    _Log(wstring_format(L"received REQUEST %u (length: %llu)", static_cast<unsigned>(type),
                        static_cast<unsigned long long>(length)),
         5);
    // Sent before the type is examined, so unknown requests and those whose event is dropped below
    // are acknowledged too.
    SendACK(type);
    // Bytes past the frame's length are zero, so the fixed positions read below are defined
    // for any length.
    switch (type) {
    case static_cast<uint8_t>(Message::Type::Version): {
        // Without a token the frame is dropped; with one, the event carries it and keeps counting
        // as pending until released.
        if (std::shared_ptr<void> token = _TakeInputToken()) {
            FrontPanelVersionReceivedEvent::Version version{};
            std::copy(message.bytes + 2, message.bytes + 2 + version.size(), version.begin());
            _listener.OnEvent(std::make_shared<FrontPanelVersionReceivedEvent>(version, std::move(token)));
        }
        break;
    }
    case frontpanel_manager_detail::kTypeAlive:
        break;
    case static_cast<uint8_t>(Message::Type::ButtonAction):
        if (std::shared_ptr<void> token = _TakeInputToken())
            _listener.OnEvent(std::make_shared<FrontPanelButtonnActionEvent>(message.bytes[2], message.bytes[3],
                                                                             message.bytes[4], std::move(token)));
        break;
    default:
        _Log(wstring_format(L"received unknown message %u", static_cast<unsigned>(type)), 0);
        break;
    }
}

void FrontPanelManager::_Log(std::wstring&& text, int level) const {
    if (_log)
        _log->LogRecord(L"FrontPanelManager: " + text, level);
}

}  // namespace VexoPlayer
