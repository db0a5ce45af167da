/*
 * Runs one sender thread that turns the player's state into binary messages, and gives other
 * threads a way to put their own messages on the same route. Init takes the route and starts the
 * thread with its own reference to it; _Run then alternates between sleeping without clients and
 * paced calls of _Tick, until Deinit clears the running flag and joins. The route pointer, the
 * running flag, the level window, the sink and the watchers each have a mutex of their own. A new
 * connection or a new sink goes through _ReceiverCame, which wakes the sender first and then the
 * watchers.
 */
#include "notify/WebSocketController.h"

#include <chrono>
#include <exception>
#include <utility>

#include "BinaryBuffer.h"
#include "CoreBaseBrain.h"
#include "LevelMeter.h"
#include "PlayerController.h"
#include "RetransmissionController.h"
#include "StereoLevels.h"
#include "SyncEvent.h"
#include "_karbis/audio-processor-karbis.h"
#include "debuglog/IDebugLog.h"
#include "mpx-encoder.h"
#include "notify/ClipperCountHold.h"
#include "panel/FrontPanelController.h"
#include "rest/RestController.h"
#include "text/text_conv.h"
#include "web/IWebSocketRoute.h"

namespace VexoPlayer {

namespace web_socket_controller_detail {

constexpr int64_t kTickMs = 100;
// The longest sleep without clients: a wake-up that is missed is made up for this soon.
constexpr int64_t kNoClientSleepMs = 1000;
constexpr wchar_t kNoRoute[] = L"WebIndicatorRouter is empty";

// The steady clock keeps a change of the system time from distorting the elapsed time that paces
// the ticks.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace web_socket_controller_detail

using web_socket_controller_detail::kNoClientSleepMs;
using web_socket_controller_detail::kNoRoute;
using web_socket_controller_detail::kTickMs;
using web_socket_controller_detail::NowMs;

// What the sender keeps from tick to tick; its buffers are reused, so a steady tick allocates
// little.
class WebSocketController::SenderState {
public:
    Core::BinaryBuffer levels{256};
    media::KarbisParamsCollection constants;
    std::vector<uint32_t> elements;
    bool lastChanged = true;  // a first tick with the flag set sends no "appc"
    ClipperCountHold clipper;
};

WebSocketController::WebSocketController(Core::BaseBrain& brain)
    : Controller(brain, ControllerId::WebSocket), _log(L"WebSocketController", true, 1) {
    brain.AddEventHandler(Sync::EventIds::ServiceStarted, [this](const Sync::Event&) { Init(); });
    brain.AddEventHandler(Sync::EventIds::ServiceStopping, [this](const Sync::Event&) { Deinit(); });
}

WebSocketController::~WebSocketController() {
    // The thread uses this object's members, so it has to be joined before they are destroyed.
    // After an earlier Deinit nothing is left to stop.
    Deinit();
    _log.LogRecord("~WebSocketController", L"");
}

void WebSocketController::_Log(std::wstring_view text) const {
    if (const auto& log = _log.GetDebugLog())
        log->LogRecord(text);
}

void WebSocketController::Init() {
    // Assigning to a std::thread that is still joinable ends the process, so a running sender is
    // joined before the assignment at the end of this method.
    Deinit();
    auto* rest = _brain.FindController<RestController>(ToUnsigned(ControllerId::Rest));
    if (rest == nullptr) {
        _Log(L"Can`t find RestController");
        return;
    }
    std::shared_ptr<Core::IWebSocketRoute> route = rest->GetWebSocketRoute("/notify");
    if (!route) {
        _Log(L"Can`t find Notify route");
        return;
    }
    {
        // Stored before the connection watcher is set, so a receiver watcher called for the very
        // first connection already finds the route through HasConnections.
        std::lock_guard<std::mutex> lock(_routeMutex);
        _route = route;
    }
    route->SetConnectionWatcher([this] { _ReceiverCame(); });
    _noRouteSaid.store(false, std::memory_order_relaxed);
    {
        // The flag must be true before the thread exists: otherwise its first wait would report a
        // stop and the loop would end at once.
        std::lock_guard<std::mutex> lock(_runMutex);
        _running = true;
    }
    // The thread holds its own shared reference, so the loop never needs _routeMutex. The lambda
    // is mutable because the captured pointer is moved on.
    _sender = std::thread([this, route = std::move(route)]() mutable { _Run(std::move(route)); });
}

void WebSocketController::Deinit() {
    {
        // Changed under the mutex the waits use, so the notify cannot fall between a wait's test
        // of the flag and its going to sleep.
        std::lock_guard<std::mutex> lock(_runMutex);
        _running = false;
    }
    _wake.notify_all();
    // _runMutex is free again here: the sender needs it to read the flag on its way out.
    if (_sender.joinable())
        _sender.join();
    std::shared_ptr<Core::IWebSocketRoute> route;
    {
        // Swapped out under the lock and used after it, so the call into the route runs without
        // the mutex that each send takes. A second Deinit swaps out null and does nothing.
        std::lock_guard<std::mutex> lock(_routeMutex);
        route.swap(_route);
    }
    if (route)
        route->SetConnectionWatcher({});
}

// The watchers run with _watchersMutex held, which is what makes RemoveReceiverWatcher wait for
// one that is running. A watcher must therefore not add or remove watchers itself, as the mutex is
// not recursive.
void WebSocketController::_ReceiverCame() {
    WakeSender();
    std::lock_guard<std::mutex> lock(_watchersMutex);
    for (const auto& [key, watcher] : _receiverWatchers)
        watcher();
}

uint64_t WebSocketController::AddReceiverWatcher(std::function<void()> watcher) {
    std::lock_guard<std::mutex> lock(_watchersMutex);
    const uint64_t key = _nextWatcherKey++;
    _receiverWatchers.emplace(key, std::move(watcher));
    return key;
}

void WebSocketController::RemoveReceiverWatcher(uint64_t key) {
    // Locals are destroyed in reverse order, so a watcher declared before the lock dies after the
    // unlock, and a destructor among its captures may call back into this controller.
    std::function<void()> removed;  // let go of after the mutex
    std::lock_guard<std::mutex> lock(_watchersMutex);
    if (const auto it = _receiverWatchers.find(key); it != _receiverWatchers.end()) {
        removed = std::move(it->second);
        _receiverWatchers.erase(it);
    }
}

std::shared_ptr<Core::IWebSocketRoute> WebSocketController::_Route() const {
    std::lock_guard<std::mutex> lock(_routeMutex);
    return _route;
}

// A delay of 0 or less skips the wait but still reads the flag, so a sender that is behind notices
// a stop. The predicate ignores _clientCame: WakeSender does not cut a tick's wait short.
bool WebSocketController::_WaitTick(int64_t delayMs) {
    std::unique_lock<std::mutex> lock(_runMutex);
    if (delayMs > 0)
        _wake.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return !_running; });
    return _running;
}

void WebSocketController::WakeSender() {
    {
        std::lock_guard<std::mutex> lock(_runMutex);
        // The flag remembers a call made while the sender is busy, so the next _WaitForClient
        // returns without sleeping.
        _clientCame = true;
    }
    _wake.notify_all();
}

// True says only that the controller still runs. After a timeout, or a wake-up for a client that
// has already left, the caller has to look for clients again.
bool WebSocketController::_WaitForClient() {
    std::unique_lock<std::mutex> lock(_runMutex);
    _wake.wait_for(lock, std::chrono::milliseconds(kNoClientSleepMs), [this] { return !_running || _clientCame; });
    _clientCame = false;
    return _running;
}

bool WebSocketController::_HasClients(const Peers& peers, const Core::IWebSocketRoute& route) {
    return route.HasConnections() || (peers.FrontPanel != nullptr && peers.FrontPanel->IsPanelConnected());
}

// ---------------------------------------------------------------- the sender thread

void WebSocketController::_Run(std::shared_ptr<Core::IWebSocketRoute> route) {
    // Every controller was made before the service started, so the table is complete here.
    Peers peers;
    // _Tick uses the player and the retransmission controller without a test, so both are required
    // here. The front panel may be missing and is tested at each use.
    peers.Player = _brain.FindController<PlayerController>(ToUnsigned(ControllerId::Player));
    peers.Retransmission = _brain.FindController<RetransmissionController>(ToUnsigned(ControllerId::Retransmission));
    peers.FrontPanel = _brain.FindController<FrontPanelController>(ToUnsigned(ControllerId::FrontPanel));
    // Ending here stops only the periodic data: the route stays stored, so the messages of other
    // controllers still go out.
    if (peers.Player == nullptr) {
        _Log(L"Can`t find PlayerController");
        return;
    }
    if (peers.Retransmission == nullptr) {
        _Log(L"Can`t find RetransmissionController");
        return;
    }
    if (!route) {
        _Log(kNoRoute);
        return;
    }
    SenderState state;
    int64_t delay = kTickMs;
    for (;;) {
        if (!_HasClients(peers, *route)) {
            if (!_WaitForClient())
                break;
            // A client that came is served at once.
            delay = 0;
            continue;
        }
        const int64_t start = NowMs();
        if (!_WaitTick(delay))
            break;
        // An exception leaving the thread's function would end the process.
        try {
            _Tick(peers, *route, state);
        } catch (const std::exception& error) {
            // A tick that failed part-way is over; the next one starts afresh.
            _Log(L"WebSocketController: tick failed: " + text::UTF8_UTF16(error.what()));
        }
        // The start was taken before the wait, so this covers wait and tick. With a delay of 100
        // and a tick of 7 ms it is 107 and the next delay is 93; that round takes 100 and the
        // delay stays 93. A tick of 250 ms after a wait of 100 gives -150, and the next ticks run
        // without waiting until the debt is gone.
        const int64_t elapsed = NowMs() - start;
        // A late tick shortens the next wait, so ticks keep 100 ms on average; one that took no
        // whole millisecond (after a skipped wait) starts the count again.
        delay = elapsed <= 0 ? kTickMs : delay + kTickMs - elapsed;
    }
}

void WebSocketController::_Tick(const Peers& peers, Core::IWebSocketRoute& route, SenderState& state) {
    PlayerController& player = *peers.Player;
    const std::wstring playerId = player.GetPlayerId();
    const Core::StereoLevels output = player.GetOutputLevel();
    if (peers.FrontPanel != nullptr)
        peers.FrontPanel->OnChannelLevelsUpdate(playerId, output);
    state.levels.Clear();
    output.ToBinaryBuffer(state.levels, std::wstring_view(playerId));
    peers.Retransmission->EnumerateLevelsOfChannels(
        [&](const std::wstring& channelId, const Core::StereoLevels& levels) {
            if (peers.FrontPanel != nullptr)
                peers.FrontPanel->OnChannelLevelsUpdate(channelId, levels);
            levels.ToBinaryBuffer(state.levels, std::wstring_view(channelId));
        });

    // Without clients only the front panel is served.
    if (!route.HasConnections())
        return;
    if (!state.levels.Empty()) {
        // A levels message that fails is logged here and the rest of the tick goes on; an
        // exception from a later send ends the tick in _Run.
        try {
            route.SendData(state.levels.GetBuffer(), Core::SendDataType::Binary);
        } catch (const std::exception& error) {
            _Log(text::UTF8_UTF16(error.what()));
        }
    }

    // The local shared pointer keeps the processor alive through this block even if the player
    // lets go of it meanwhile.
    if (const std::shared_ptr<media::IKarbisWrapper> processor = player.GetKarbisProcessor()) {
        processor->GetAllConstParameters(state.constants);
        const auto& values = state.constants.ParameterValues;
        // The array is sent as it lies in memory: 4 bytes of index and 8 of value. Padding to 16
        // would shift the records at the client.
        static_assert(sizeof(media::KarbisParamIndexValuePair) == 12, "the records go out packed");
        if (!values.empty())
            route.SendData("apiv", values.data(), static_cast<uint32_t>(values.size() * sizeof(values[0])),
                           Core::SendDataType::Binary);
        // Only a change of the flag is sent. The readings false, false, true give 0x00, nothing,
        // 0xFF, because lastChanged starts as true. It is updated after the send, so a send that
        // throws is tried again on the next tick.
        const bool changed = state.constants.ParameterValuesChanged;
        if (changed != state.lastChanged) {
            const uint8_t flag = changed ? 0xFF : 0x00;
            route.SendData("appc", &flag, 1, Core::SendDataType::Binary);
            state.lastChanged = changed;
        }
        processor->GetElementsToUpdate(state.elements);
        if (!state.elements.empty())
            route.SendData("apup", state.elements.data(), static_cast<uint32_t>(state.elements.size() * sizeof(uint32_t)),
                           Core::SendDataType::Binary);
    }

    if (const std::shared_ptr<media::IMpxEncoder> encoder = player.GetMpxEncoderNodePtr()) {
        if (const std::optional<uint32_t> shown = state.clipper.Next(encoder->GetNumClipperTriggers())) {
            const uint32_t count = *shown;
            route.SendData("mpxc", &count, sizeof count, Core::SendDataType::Binary);
        }
    }

    if (const std::shared_ptr<Core::LevelMeter> meter = player.GetMpxLevelMeterPtr()) {
        // Only the left reading feeds the window. It is taken before the lock, so the mutex covers
        // no more than the add.
        const float left = meter->GetStereoLevels().Left;
        std::lock_guard<std::mutex> lock(_mpxMutex);
        _mpxWindow.Add(left);
    }

    if (player.GetFlagRenderHasBeenReset())
        route.SendData("rndr", nullptr, 0, Core::SendDataType::Binary);
}

// ---------------------------------------------------------------- sends of the other controllers

void WebSocketController::SetMessageSink(MessageSink sink) {
    {
        // The sink is in place before the watchers are called, so one that asks HasReceivers
        // already gets true.
        std::lock_guard<std::mutex> lock(_sinkMutex);
        _sink = std::move(sink);
    }
    _ReceiverCame();
}

void WebSocketController::_Deliver(const std::vector<uint8_t>& message) {
    // A copy is called without the mutex, so the sink may itself call SetMessageSink. A sink just
    // replaced can still get a message from a thread that copied it earlier.
    MessageSink sink;
    {
        std::lock_guard<std::mutex> lock(_sinkMutex);
        sink = _sink;
    }
    if (sink)
        sink(message);
    // When several threads find no route at once, the exchange lets just one of them log it; Init
    // clears the flag again.
    if (const std::shared_ptr<Core::IWebSocketRoute> route = _Route())
        route->SendData(message, Core::SendDataType::Binary);
    else if (!_noRouteSaid.exchange(true, std::memory_order_relaxed))
        _Log(kNoRoute);
}

// True does not mean delivered: with neither route nor sink the message is dropped.
bool WebSocketController::SendBinaryData(const std::vector<uint8_t>& bytes) {
    _Deliver(bytes);
    return true;
}

bool WebSocketController::SendStringData(std::string_view tag, std::string_view text) {
    // The tag is passed on as a pointer without a length, so its size has to be settled here.
    if (tag.size() != 4) {
        _log.LogRecord(__func__, L"tag not of 4 characters: " + text::UTF8_UTF16(tag));
        return false;
    }
    // A text longer than 32 bits can count cannot be framed; it is refused, not cut.
    if (text.size() > UINT32_MAX) {
        _log.LogRecord(__func__, L"text too long for tag " + text::UTF8_UTF16(tag));
        return false;
    }
    Core::BinaryBuffer message;
    // Tag 4, length 4 and the closing zero 1 make the 9: the text "abc" gives a message of 12
    // bytes whose length field says 3.
    message.EnsureFreeSpace(9 + text.size());
    message.AppendChunk(tag.data(), text.data(), static_cast<uint32_t>(text.size()));
    const uint8_t end = 0;
    message.AppendBytes(&end, 1);
    _Deliver(message.GetBuffer());
    return true;
}

bool WebSocketController::SendMsg(std::string_view tag) {
    if (tag.size() != 4) {
        _log.LogRecord(__func__, L"tag not of 4 characters: " + text::UTF8_UTF16(tag));
        return false;
    }
    Core::BinaryBuffer message;
    message.AppendChunk(tag.data(), nullptr, 0);
    _Deliver(message.GetBuffer());
    return true;
}

bool WebSocketController::HasConnections() const {
    const std::shared_ptr<Core::IWebSocketRoute> route = _Route();
    return route && route->HasConnections();
}

bool WebSocketController::HasReceivers() const {
    {
        std::lock_guard<std::mutex> lock(_sinkMutex);
        if (_sink)
            return true;
    }
    // The sink's lock has ended by now, so the two mutexes are never nested here.
    return HasConnections();
}

// Each call empties the window, so two independent callers would split the readings between them.
float WebSocketController::GetMpxAverageLevel() {
    std::lock_guard<std::mutex> lock(_mpxMutex);
    return _mpxWindow.TakeAverage();
}

}  // namespace VexoPlayer
