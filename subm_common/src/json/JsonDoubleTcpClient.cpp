/*
 * Joins two parallel links into one message channel: an outgoing message is posted on both, an
 * incoming one is queued once for the owner to fetch. Setup starts an attempt on each link; after
 * that the exchange's callbacks report links coming up or going down, while a repeating timer
 * gives up attempts that run out of time and starts new ones. Both sides meet in the link records,
 * guarded by the state lock. Setup, cleanup and timer passes exclude each other through the setup
 * lock, which is taken before the state lock and never after it.
 */
#include "json/JsonDoubleTcpClient.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include "SimpleTimer.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "json/CallbackGate.h"
#include "json/JsonMessageFilter.h"
#include "json/JsonMessageXchange.h"
#include "os/DebugMutex.h"
#include "text/string_format.h"
#include "time/hrt.h"

namespace Network {

namespace jsondoubletcp_detail {

constexpr const char* kSourceFile = "JsonDoubleTcpClient.cpp";
constexpr uint32_t kLockThresholdMs = 5;
constexpr uint32_t kBackgroundPeriodMs = 250;
constexpr uint32_t kFilterWindowMs = 1000;
constexpr uint32_t kFilterMaxCount = 10;
constexpr const wchar_t* kNoXchange = L"JSON TCP exchange engine was not created";

using Mutex = DebugMutex<std::recursive_mutex>;
using Guard = LockGuard<Mutex>;

// The state lock guards the changing part of the link records and is held only for short updates,
// so connecting, posting and disconnecting run without it. The queue lock covers the waiting
// messages together with the duplicate check. All three locks are recursive, which lets
// SetupConnections call CleanupConnections while it already holds the setup lock.
class JsonDoubleTcpClient : public IJsonDoubleTcpClient {
public:
    // What happens when a non-zero Deadline passes depends on Connecting: if true, the attempt is
    // given up and a wait begins; if false, a new attempt starts. Id is set in the constructor and
    // does not change afterwards, so it is read without a lock.
    struct JsonTcpLinkData {
        std::wstring Id;
        std::shared_ptr<IJsonTcpConnect> Connect;
        uint64_t Deadline = 0;  // clock ticks; 0 = connected
        bool Connecting = false;
    };

    // The mutexes are declared before _name and so are built first; their names must come from
    // params, not from the member.
    JsonDoubleTcpClient(INetManager& reactor, const JsonDoubleTcpClientCrParams& params)
        : _setupMutex(L"JsonDoubleTcpClient-" + params.Name + L"-Setup-mutex"),
          _queueMutex(L"JsonDoubleTcpClient-" + params.Name + L"-Queue-mutex"),
          _stateMutex(L"JsonDoubleTcpClient-" + params.Name + L"-State-mutex"),
          _name(params.Name),
          _logPrefix(L"JsonDoubleTcpClient: " + params.Name + L": "),
          _filter(CreateJsonMessageFilter(kFilterWindowMs, kFilterMaxCount)),
          _eventCallback(params.EventCallback),
          _pipeManager(params.PipeManager) {
        Environment env;
        _debugLog = env->DebugLog();
        // Read once here, so a later change of these log switches does not reach an existing
        // client. Either the class name or the name with the instance suffix turns logging on, for
        // example JsonDoubleTcpClient-DbA for a client named DbA.
        _logEnabled = _debugLog && (_debugLog->IsLogEnabled(L"JsonDoubleTcpClient") ||
                                    _debugLog->IsLogEnabled(L"JsonDoubleTcpClient-" + _name));
        _backgroundTimer.SetCallback([this] { _BackgroundTasks(); });
        _links[0].Id = _name + L".link.0";
        _links[1].Id = _name + L".link.1";
        {
            Guard lock(_setupMutex, kLockThresholdMs, L"Create");
            _CreateXchange(reactor, params);
        }
        if (_debugLog)
            _debugLog->LogRecord(_logPrefix + L"Created", 1);
    }

    ~JsonDoubleTcpClient() override {
        // If a link was still connected, this calls the owner's event callback once more, so
        // whatever the callback uses must still exist during destruction.
        CleanupConnections();
        // Must run without the setup lock: a timer pass may be waiting for that lock, and waiting
        // here for the pass while holding it would deadlock.
        _backgroundTimer.SyncDestroy();
        if (_debugLog)
            _debugLog->LogRecord(_logPrefix + L"Destroyed", 1);
        // No handler may run while the members go: stop the transport, wait for the handlers
        // that are inside, then release the exchange before anything it could call into.
        std::shared_ptr<IJsonMessageXchange> xchange;
        {
            Guard lock(_setupMutex, kLockThresholdMs, L"Destroy");
            xchange = std::move(_xchange);
        }
        if (xchange)
            xchange->Stop();
        _gate->CloseAndWait();
        xchange.reset();
    }

    ErrInfo SetupConnections(const JsonDoubleTcpClientParams& params) override {
        Guard setup(_setupMutex, kLockThresholdMs, L"SetupConnections");
        // Restarting goes through a full cleanup, so the owner may get a state change event for
        // the old links before the new attempts begin.
        if (_connectionsSet)
            CleanupConnections();
        _Switched(_logPrefix + L"SetupConnections entered");
        ErrInfo ei("SetupConnections", kSourceFile, __LINE__);
        if (!_xchange)
            return ei.StrError(kNoXchange);
        _linkParams[0] = params.Link0;
        _linkParams[1] = params.Link1;
        {
            Guard state(_stateMutex, kLockThresholdMs, L"SetupConnections");
            // Set before the attempts because _ConnectHandler ignores connections reported while
            // the flag is false.
            _connectionsSet = true;
        }
        // The attempts run outside the state lock: the reactor may report a connection while
        // one is being made, and its handler takes that lock.
        ErrInfo link0 = _ConnectLink(0);
        ErrInfo link1 = _ConnectLink(1);
        _backgroundTimer.StartTimer(kBackgroundPeriodMs);
        if (link0.IsOk() || link1.IsOk()) {
            _Switched(_logPrefix + L"SetupConnections: successful");
        } else {
            _Switched(wstring_format(L"%lsSetupConnections: not connected yet; keep trying (Link0: %ls)(Link1: %ls)",
                                     _logPrefix.c_str(), link0.GetErrorTextShort().c_str(),
                                     link1.GetErrorTextShort().c_str()));
        }
        return ei;
    }

    void CleanupConnections() override {
        Guard setup(_setupMutex, kLockThresholdMs, L"CleanupConnections");
        if (!_connectionsSet)
            return;
        _Switched(_logPrefix + L"CleanupConnections");
        std::shared_ptr<IJsonTcpConnect> taken[2];
        bool wasConnected = false;
        {
            Guard state(_stateMutex, kLockThresholdMs, L"CleanupConnections");
            for (int i = 0; i < 2; ++i) {
                // Evaluated before this link's Deadline is overwritten with 0, which would
                // otherwise make it look connected.
                wasConnected = wasConnected || _links[i].Deadline == 0;
                _links[i].Deadline = 0;
                _links[i].Connecting = false;
                taken[i] = std::move(_links[i].Connect);
                _links[i].Connect.reset();
            }
            // With the flag down, the disconnect notices caused below no longer change the links
            // or raise events of their own; the single notification at the end stands for both
            // links.
            _connectionsSet = false;
            // Cancelled under the state lock, the same one under which a timer pass checks the
            // flag and re-arms. A pass therefore cannot restart the timer after this point.
            _backgroundTimer.CancelTimer();
        }
        for (auto& conn : taken)
            if (conn)
                conn->Disconnect();
        // Only the duplicate filter is emptied. Messages already queued stay and can still be
        // fetched with GetMessage after the cleanup.
        _filter->ClearAll();
        if (wasConnected)
            _Notify(JsonMsgChanEvent::ConnectionStateChanged);
    }

    void SetKeepAliveSettings(const JsonTcpKeepAliveSettings& settings) override {
        for (auto& conn : _Connections())
            if (conn)
                conn->SetKeepAliveSettings(settings);
    }

    // Answers from link 0 if it holds a connection, else from link 1, else with default settings.
    JsonTcpKeepAliveSettings GetKeepAliveSettings() override {
        for (auto& conn : _Connections())
            if (conn)
                return conn->GetKeepAliveSettings();
        return JsonTcpKeepAliveSettings{};
    }

    void SetBinPipesEnabled(bool sendEnabled, bool recvEnabled) override {
        // New connections read the two flags under this same lock, so none can be made with the
        // old values and then be missed by the loop below.
        Guard setup(_setupMutex, kLockThresholdMs, L"SetBinPipesEnabled");
        _sendBinPipesEnabled = sendEnabled;
        _recvBinPipesEnabled = recvEnabled;
        for (auto& conn : _Connections())
            if (conn)
                conn->SetBinPipesEnabled(sendEnabled, recvEnabled);
    }

    bool SendMessage(const std::shared_ptr<JsonMsg>& msg) override {
        if (!msg)
            return false;
        bool set = false;
        // Copies of the pointers keep the connections alive while posting, even if a handler or a
        // cleanup drops them from the links meanwhile.
        std::shared_ptr<IJsonTcpConnect> conns[2];
        {
            Guard state(_stateMutex, kLockThresholdMs, L"SendMessage");
            set = _connectionsSet;
            conns[0] = _links[0].Connect;
            conns[1] = _links[1].Connect;
        }
        if (!set)
            return false;
        // True only when a connection took it: with no connection nothing was sent.
        bool accepted = false;
        for (auto& conn : conns) {
            if (!conn)
                continue;
            // Both links are always tried; a failure on one does not stop the other, and one
            // acceptance is enough for success.
            ErrInfo posted = conn->Post(msg);
            accepted = accepted || posted.IsOk();
        }
        return accepted;
    }

    std::shared_ptr<JsonMsg> GetMessage() override {
        Guard lock(_queueMutex, kLockThresholdMs, L"GetMessage");
        if (_queue.empty())
            return nullptr;
        std::shared_ptr<JsonMsg> msg = std::move(_queue.front());
        _queue.pop_front();
        return msg;
    }

    bool IsConnected(uint32_t linkMask) override {
        Guard state(_stateMutex, kLockThresholdMs, L"IsConnected");
        // Deadline is also 0 after a cleanup, so without this check links that were taken down
        // would count as connected.
        if (!_connectionsSet)
            return false;
        // The mask asks for either link, not for both: 3 is true as soon as one of them is up, and
        // 0 is always false.
        return ((linkMask & 1u) != 0 && _links[0].Deadline == 0) || ((linkMask & 2u) != 0 && _links[1].Deadline == 0);
    }

    uint32_t ConnectionsState() override {
        Guard state(_stateMutex, kLockThresholdMs, L"ConnectionsState");
        if (!_connectionsSet)
            return 0;
        // With both links up the result is 1 | 2 = 3; with only link 1 up it is 2.
        return (_links[0].Deadline == 0 ? 1u : 0u) | (_links[1].Deadline == 0 ? 2u : 0u);
    }

private:
    void _CreateXchange(INetManager& reactor, const JsonDoubleTcpClientCrParams& params) {
        _xchange.reset(CreateJsonMessageXchange(_name.c_str(), 0));
        JsonMessageXchangeInfo info;
        info.MsgFactory = params.MsgFactory;
        // The handlers hold the gate, not the client: a late call finds it closed.
        std::shared_ptr<CallbackGate> gate = _gate;
        info.ConnectHandler = [this, gate](JsonMessageXchangeInfo::ConnectionPtr& conn, uint64_t index) {
            // The pass has to live until the handler returns, because CloseAndWait in the
            // destructor waits for handlers that are inside the gate.
            CallbackGate::Pass pass(*gate);
            if (pass)
                _ConnectHandler(conn, index);
        };
        info.LoginHandler = [this, gate](JsonMessageXchangeInfo::ConnectionPtr& conn,
                                         const JsonMessageXchangeInfo::MessagePtr& msg, uint64_t index) {
            CallbackGate::Pass pass(*gate);
            return pass ? _LoginHandler(conn, msg, index) : std::wstring();
        };
        info.MessageHandler = [this, gate](JsonMessageXchangeInfo::ConnectionPtr& conn,
                                           const JsonMessageXchangeInfo::MessagePtr& msg) {
            CallbackGate::Pass pass(*gate);
            if (pass)
                _MessageHandler(conn, msg);
        };
        info.DisconnectHandler = [this, gate](JsonMessageXchangeInfo::ConnectionPtr& conn, const std::wstring* text) {
            CallbackGate::Pass pass(*gate);
            if (pass)
                _DisconnectHandler(conn, text);
        };
        info.KeepAliveSettings = params.KeepAliveSettings;
        ErrInfo ei = _xchange->Init(reactor, info);
        // The client stays usable as an object without an exchange: SetupConnections then returns
        // an error, and no link is ever started.
        if (!ei.IsOk())
            _xchange.reset();  // the dropped error writes itself to the log
    }

    // One attempt on link i: the connection is made outside the state lock and stored
    // afterwards, unless the link has meanwhile been lost again.
    ErrInfo _ConLinkImpl(int i, std::shared_ptr<IJsonTcpConnect>& conn) {
        ErrInfo ei("_ConLinkImpl", kSourceFile, __LINE__);
        if (!_xchange)
            return ei.StrError(kNoXchange);
        const JsonTcpConnectParams& p = _linkParams[i];
        // An unused link returns OK without a connection. It then never comes up; its deadline
        // just runs through the same give-up and wait cycle as any other link.
        if (p.Address.empty())
            return ei;
        _Switched(wstring_format(L"%ls_ConnectLink : init connection ID=%ls from %ls to %ls:%u", _logPrefix.c_str(),
                                 _links[i].Id.c_str(), p.FromAddress.empty() ? L"null" : p.FromAddress.c_str(),
                                 p.Address.c_str(), p.Port));
        // The link's Id travels with the connection, and _FindLink later uses it to match
        // callbacks to the link. A connection made under another id would be ignored by the
        // handlers.
        ErrInfo made = _xchange->ConnectToJsonServerFrom(conn, p.FromAddress.empty() ? nullptr : p.FromAddress.c_str(),
                                                         0, p.Address.c_str(), p.Port, _links[i].Id, p.Secure);
        if (!made.IsOk())
            return made;
        if (!conn)
            return ei.StrError("Internal error: link is null, but no error provided");
        if (_pipeManager) {
            if (!p.SendPipeName.empty())
                conn->SetSendBinPipe(*_pipeManager, p.SendPipeName);
            if (!p.RecvPipeName.empty())
                conn->SetRecvBinPipe(*_pipeManager, p.RecvPipeName);
            conn->SetBinPipesEnabled(_sendBinPipesEnabled, _recvBinPipesEnabled);
        }
        return made;
    }

    // Called with the setup lock held (never the state lock).
    ErrInfo _ConnectLink(int i) {
        {
            Guard state(_stateMutex, kLockThresholdMs, L"_ConnectLink");
            // Set before the attempt starts, so that a connection reported while it is still being
            // made finds a non-zero Deadline and is accepted by _ConnectHandler.
            _links[i].Deadline = _Now() + _Ticks(kConnectTimeoutMs);
            _links[i].Connecting = true;
        }
        std::shared_ptr<IJsonTcpConnect> conn;
        ErrInfo ei = _ConLinkImpl(i, conn);
        std::shared_ptr<IJsonTcpConnect> stale;
        {
            Guard state(_stateMutex, kLockThresholdMs, L"_ConnectLink");
            JsonTcpLinkData& link = _links[i];
            if (!ei.IsOk()) {
                link.Deadline = _Now() + _Ticks(kReconnectDelayMs);
            } else if (conn) {
                // Still attempting, or connected by a handler that ran meanwhile: keep it.
                // Lost meanwhile (waiting again): the connection is dead.
                if (link.Connecting || link.Deadline == 0)
                    link.Connect = conn;
                else
                    stale = conn;
            }
        }
        // Disconnected only after the state lock is released, since the handlers that report on
        // connections need that lock.
        if (stale)
            stale->Disconnect();
        return ei;
    }

    // Called with both locks held.
    std::shared_ptr<IJsonTcpConnect> _CheckLinkDeadline(int i, bool& attempt) {
        // Returns the connection to be dropped, which the caller disconnects once the state lock
        // is free, and sets attempt when a new try is due. Example with milliseconds: an attempt
        // started at 0 has Deadline 500. A pass at 500 gives it up and sets 500 + 2500 = 3000; the
        // first pass at or after 3000 asks for a new attempt, and _ConnectLink then sets the next
        // Deadline.
        attempt = false;
        JsonTcpLinkData& link = _links[i];
        const uint64_t now = _Now();
        if (link.Deadline == 0 || now < link.Deadline)
            return nullptr;
        std::shared_ptr<IJsonTcpConnect> dropped = std::move(link.Connect);
        link.Connect.reset();
        if (link.Connecting) {
            link.Connecting = false;
            link.Deadline = now + _Ticks(kReconnectDelayMs);
        } else {
            attempt = true;
        }
        return dropped;
    }

    void _BackgroundTasks() {
        // A cheap early exit without a lock; the flag is tested again below under the state lock,
        // because a cleanup may run while this pass waits for the setup lock.
        if (!_connectionsSet.load())
            return;
        bool attempt[2] = {false, false};
        std::shared_ptr<IJsonTcpConnect> dropped[2];
        {
            Guard setup(_setupMutex, kLockThresholdMs, L"_BackgroundTasks");
            {
                Guard state(_stateMutex, kLockThresholdMs, L"_BackgroundTasks");
                if (!_connectionsSet)
                    return;
                // Each pass arms the next one, before the possibly slow connection work below.
                _backgroundTimer.StartTimer(kBackgroundPeriodMs);
                dropped[0] = _CheckLinkDeadline(0, attempt[0]);
                dropped[1] = _CheckLinkDeadline(1, attempt[1]);
            }
            for (int i = 0; i < 2; ++i) {
                if (dropped[i])
                    dropped[i]->Disconnect();
                if (attempt[i]) {
                    ErrInfo ei = _ConnectLink(i);  // a failure writes itself to the log
                }
            }
        }
        _filter->IdleCycle();
    }

    // Returns -1 for a null connection or an unknown id; both handlers then leave the links
    // untouched.
    int _FindLink(const std::shared_ptr<IJsonTcpConnect>& conn) const {
        if (!conn)
            return -1;
        const std::wstring id = conn->GetId();
        for (int i = 0; i < 2; ++i)
            if (_links[i].Id == id)
                return i;
        return -1;
    }

    void _ConnectHandler(JsonMessageXchangeInfo::ConnectionPtr& conn, uint64_t) {
        const int i = _FindLink(conn);
        bool changed = false;
        {
            Guard state(_stateMutex, kLockThresholdMs, L"_ConnectHandler");
            // A repeated report for a link that is already connected changes nothing and raises no
            // event.
            if (i >= 0 && _connectionsSet && _links[i].Deadline != 0) {
                _links[i].Deadline = 0;
                _links[i].Connecting = false;
                _links[i].Connect = conn;
                changed = true;
            }
        }
        _Switched(wstring_format(L"%ls_ConnectHandler TCP callback : connected ID=%ls", _logPrefix.c_str(),
                                 conn ? conn->GetId().c_str() : L""));
        if (changed)
            _Notify(JsonMsgChanEvent::ConnectionStateChanged);
    }

    void _DisconnectHandler(JsonMessageXchangeInfo::ConnectionPtr& conn, const std::wstring* text) {
        const int i = _FindLink(conn);
        bool changed = false;
        bool bothDown = false;
        {
            Guard state(_stateMutex, kLockThresholdMs, L"_DisconnectHandler");
            // Only the link's own current connection counts: a late notice of a connection
            // the link has already given up leaves the link alone.
            if (i >= 0 && _connectionsSet && _links[i].Deadline == 0 && _links[i].Connect == conn) {
                _links[i].Deadline = _Now() + _Ticks(kReconnectDelayMs);
                _links[i].Connect.reset();
                _links[i].Connecting = false;
                changed = true;
            }
            // An unused link keeps a non-zero Deadline and so counts as down. After a cleanup both
            // Deadlines are 0, so a late notice does not get here with true.
            bothDown = _links[0].Deadline != 0 && _links[1].Deadline != 0;
        }
        _Switched(wstring_format(L"%ls_DisconnectHandler TCP callback : disconnected ID=%ls%ls", _logPrefix.c_str(),
                                 conn ? conn->GetId().c_str() : L"", text ? (L" : " + *text).c_str() : L""));
        if (changed)
            _Notify(JsonMsgChanEvent::ConnectionStateChanged);
        // Once neither link is up, ids seen earlier are forgotten, so messages after the reconnect
        // are not compared with those from before the outage.
        if (bothDown)
            _filter->ClearAll();
    }

    std::wstring _LoginHandler(JsonMessageXchangeInfo::ConnectionPtr&, const JsonMessageXchangeInfo::MessagePtr&,
                               uint64_t) {
        // Every connection carries its link's id from the start, so nobody logs in here.
        if (_logEnabled && _debugLog)
            _debugLog->LogRecord(_logPrefix + L"invalid call to Login handler; must not be invoked");
        return std::wstring();
    }

    void _MessageHandler(JsonMessageXchangeInfo::ConnectionPtr&, const JsonMessageXchangeInfo::MessagePtr& msg) {
        if (!msg)
            return;
        bool waiting = false;
        {
            Guard lock(_queueMutex, kLockThresholdMs, L"_MessageHandler");
            // CheckMessageId returns true for an id it has already seen. Check and push share one
            // lock, so when both links deliver the same message at once, exactly one copy is
            // queued.
            if (!_filter->CheckMessageId(msg->MsgId))
                _queue.push_back(msg);
            // The event depends on the queue, not on this message: a dropped duplicate still
            // notifies while older messages wait, so the owner may be called more than once for
            // the same messages.
            waiting = !_queue.empty();
        }
        if (waiting)
            _Notify(JsonMsgChanEvent::MessagesQueued);
    }

    std::array<std::shared_ptr<IJsonTcpConnect>, 2> _Connections() {
        Guard state(_stateMutex, kLockThresholdMs, L"_Connections");
        return {_links[0].Connect, _links[1].Connect};
    }

    // Runs with neither the state lock nor the queue lock held, so the callback may call
    // GetMessage or ConnectionsState. From CleanupConnections it runs with the setup lock held; a
    // callback that waits there for another thread needing that lock would deadlock.
    void _Notify(JsonMsgChanEvent event) {
        if (_eventCallback)
            _eventCallback(event);
    }

    void _Switched(std::wstring&& text) const {
        if (_logEnabled && _debugLog && _debugLog->GetLogLevel() >= 2)
            _debugLog->LogRecord(std::move(text), 2);
    }

    // Deadlines are kept in clock ticks, so a delay in milliseconds must pass through _Ticks
    // before it is added to _Now.
    static uint64_t _Now() { return hrt::GetClock(); }
    static uint64_t _Ticks(uint64_t ms) { return hrt::GetClockTicksByMillisecs(ms); }

    // Checked only by the timer every 250 ms, so an attempt may last about one period longer than
    // this.
    static constexpr uint64_t kConnectTimeoutMs = 500;
    static constexpr uint64_t kReconnectDelayMs = 2500;

    Mutex _setupMutex;
    Mutex _queueMutex;
    Mutex _stateMutex;
    const std::wstring _name;
    std::shared_ptr<IDebugLog> _debugLog;
    const std::wstring _logPrefix;
    bool _logEnabled = false;
    JsonTcpConnectParams _linkParams[2];
    // Written under both the setup and the state lock; atomic only for the unlocked test at the
    // start of _BackgroundTasks.
    std::atomic<bool> _connectionsSet{false};
    std::shared_ptr<IJsonMessageFilter> _filter;
    // Filled by the message handler and emptied only by GetMessage, so it grows for as long as the
    // owner does not fetch.
    std::deque<std::shared_ptr<JsonMsg>> _queue;
    std::function<void(JsonMsgChanEvent)> _eventCallback;
    std::shared_ptr<PacketPipeManager> _pipeManager;
    bool _sendBinPipesEnabled = true;
    bool _recvBinPipesEnabled = true;
    JsonTcpLinkData _links[2];
    std::shared_ptr<CallbackGate> _gate = std::make_shared<CallbackGate>();
    std::shared_ptr<IJsonMessageXchange> _xchange;
    cmn::SimpleTimerCb _backgroundTimer;
};

}  // namespace jsondoubletcp_detail

std::shared_ptr<IJsonDoubleTcpClient> CreateJsonDoubleTcpClient(INetManager& reactor,
                                                                const JsonDoubleTcpClientCrParams& params) {
    // A client is returned even if its exchange could not be created; the caller learns of that
    // from SetupConnections.
    return std::make_shared<jsondoubletcp_detail::JsonDoubleTcpClient>(reactor, params);
}

}  // namespace Network
