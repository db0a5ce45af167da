/*
 * Holds two link clients, one for server A and one for server B, and picks between them by role.
 * Both are built in the constructor and kept until destruction; a flag per server decides whether
 * _GetServerLink hands its client out, so sends, receives and keep-alive calls do nothing while a
 * server is switched off. SetupConnections stores the parameters first, then ControlLinkToServer
 * raises the flag and starts the links with a copy of them. Events travel the other way, from a
 * link client through the callback gate and _EventNotify to the owner.
 */
#include "redundancy/JsonDoubleServerClient.h"

#include <mutex>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "json/CallbackGate.h"
#include "os/DebugMutex.h"

namespace Redundancy {

namespace doubleserver_detail {

constexpr const char* kSourceFile = "JsonDoubleServerClient.cpp";
constexpr uint32_t kLockThresholdMs = 5;

using Mutex = DebugMutex<std::recursive_mutex>;
using Guard = LockGuard<Mutex>;

class JsonDoubleServerClient : public IJsonDoubleServerClient {
public:
    JsonDoubleServerClient(Network::INetManager& reactor, const JsonDoubleServerClientCrParams& params)
        : _controlMutex(L"JsonDoubleServerClient-" + params.Name + L"-Control-mutex"),
          _dataMutex(L"JsonDoubleServerClient-" + params.Name + L"-Data-mutex"),
          _name(params.Name),
          _linkNameA(params.Name + L".srvr.A"),
          _linkNameB(params.Name + L".srvr.B"),
          _logPrefix(L"JsonDoubleServerClient: " + params.Name + L": "),
          _eventCallback(params.EventCallback),
          _pipeManager(params.PipeManager) {
        Environment env;
        // Kept for the life of the object, so _Log needs no further Environment; with a null
        // pointer nothing is logged.
        _debugLog = env->DebugLog();
        // Detail records can be switched on for all clients or for one: with the name Main, either
        // JsonDoubleServerClient or JsonDoubleServerClient-Main is enough. The null test has to
        // come first.
        _logEnabled = _debugLog && (_debugLog->IsLogEnabled(L"JsonDoubleServerClient") ||
                                    _debugLog->IsLogEnabled(L"JsonDoubleServerClient-" + _name));
        // No lock: nothing else sees the object yet, and the data lock must never be held
        // while a link client takes its own locks.
        _linkA = _CreateTcpLinks(reactor, params, RedundancyRole::A);
        _linkB = _CreateTcpLinks(reactor, params, RedundancyRole::B);
        _Log(L"Created", 1);
    }

    ~JsonDoubleServerClient() override {
        // No event reaches the owner once destruction has begun.
        _gate->CloseAndWait();
        // Releasing the pointers below ends a link client only if nobody else holds a copy from
        // _GetServerLink, so the connections are cleaned up explicitly first.
        CleanupConnections();
        _Log(L"Destroyed", 1);
        // The link clients go before the callback they could call.
        _linkB.reset();
        _linkA.reset();
    }

    // Links already started keep their old parameters. New ones need a disconnect and then a
    // connect, because a connect on a server that is switched on returns before it reads them.
    ErrInfo SetupConnections(const JsonDoubleServerClientParams& params) override {
        Guard lock(_dataMutex, kLockThresholdMs, L"SetupConnections");
        _params = params;
        if (_logEnabled)
            _Log(L"SetupConnections", 4);
        return ErrInfo("SetupConnections", kSourceFile, __LINE__);
    }

    // The data lock is never held while a link client works: its reactor threads call the
    // owner back, and the owner's handler sends (which takes the data lock) while the reactor
    // holds the socket that the link client's clean-up has to close. Changes of the links are
    // serialised by the control lock instead, which nothing on the reactor threads takes.
    bool ControlLinkToServer(RedundancyRole role, bool connect) override {
        // Held to the end, so a connect and a clean-up from different threads cannot interleave.
        // The data lock is taken inside this one, never the other way round.
        Guard control(_controlMutex, kLockThresholdMs, L"ControlLinkToServer");
        if (role != RedundancyRole::A && role != RedundancyRole::B)
            return false;
        const bool isA = role == RedundancyRole::A;
        Network::IJsonDoubleTcpClient* link = isA ? _linkA.get() : _linkB.get();
        Network::JsonDoubleTcpClientParams params;
        {
            Guard lock(_dataMutex, kLockThresholdMs, L"ControlLinkToServer");
            bool& enabled = isA ? _enabledA : _enabledB;
            // A repeated request changes nothing and returns false: of two connects for A in a
            // row, the first can return true, the second gives false.
            if (link == nullptr || enabled == connect)
                return false;
            // Enabled before the links start: a link that connects at once may be sent on
            // from its own connect notice.
            enabled = connect;
            // Copied, because SetupConnections may replace _params once the data lock is free,
            // while the link client is still being set up.
            params = isA ? _params.ServerA : _params.ServerB;
        }
        const wchar_t* server = isA ? L"A-server" : L"B-server";
        if (connect) {
            ErrInfo ei = link->SetupConnections(params);
            if (!ei.IsOk()) {
                {
                    // Withdraws the flag raised above, so that sends are refused again and a later
                    // connect is not turned away as a repeat.
                    Guard lock(_dataMutex, kLockThresholdMs, L"ControlLinkToServer");
                    (isA ? _enabledA : _enabledB) = false;
                }
                _Log(std::wstring(L"ControlLinkToServer: Setup connection ") + server + L" failure: " +
                     ei.GetErrorTextShort());
                ei.Silent();
                return false;
            }
            if (_logEnabled)
                _Log(std::wstring(L"ControlLinkToServer: Setup connection ") + server + L" successful", 4);
            return true;
        }
        // The flag is already down, so _GetServerLink gives the client to no new caller. One that
        // fetched it earlier may still be calling it.
        link->CleanupConnections();
        if (_logEnabled && isA)
            _Log(L"ControlLinkToServer: Cleanup connection A-server", 4);
        return true;
    }

    // Settings for a server that is switched off are dropped without notice and not remembered for
    // the next connect.
    void SetKeepAliveSettings(RedundancyRole role, const Network::JsonTcpKeepAliveSettings& settings) override {
        if (auto link = _GetServerLink(role))
            link->SetKeepAliveSettings(settings);
    }

    // While the server is switched off the answer is a default-built settings object, not the
    // settings given at creation.
    Network::JsonTcpKeepAliveSettings GetKeepAliveSettings(RedundancyRole role) const override {
        if (auto link = _GetServerLink(role))
            return link->GetKeepAliveSettings();
        return Network::JsonTcpKeepAliveSettings{};
    }

    // Goes to the link client directly and not through _GetServerLink, so the setting also reaches
    // a server that is still switched off.
    void SetServerBinPipesEnabled(RedundancyRole role, bool sendEnabled, bool recvEnabled) override {
        // The link clients never change after construction: no lock needed.
        if (role == RedundancyRole::A && _linkA)
            _linkA->SetBinPipesEnabled(sendEnabled, recvEnabled);
        else if (role == RedundancyRole::B && _linkB)
            _linkB->SetBinPipesEnabled(sendEnabled, recvEnabled);
    }

    void CleanupConnections() override {
        Guard control(_controlMutex, kLockThresholdMs, L"CleanupConnections");
        if (_logEnabled)
            _Log(L"CleanupConnections", 4);
        {
            // Both flags fall under one hold of the lock, so no reader sees just one of them
            // cleared. The link clients are then cleaned up whatever the flags were before.
            Guard lock(_dataMutex, kLockThresholdMs, L"CleanupConnections");
            _enabledA = false;
            _enabledB = false;
        }
        if (_linkA)
            _linkA->CleanupConnections();
        if (_linkB)
            _linkB->CleanupConnections();
    }

    // The link client is called after _GetServerLink has released the data lock, so a slow send
    // does not block the other methods.
    bool SendMessage(const std::shared_ptr<Network::JsonMsg>& msg, RedundancyRole role) override {
        auto link = _GetServerLink(role);
        return link && link->SendMessage(msg);
    }

    // Null can mean that the server is switched off or that the link client returned no message.
    std::shared_ptr<Network::JsonMsg> GetMessage(RedundancyRole role) override {
        auto link = _GetServerLink(role);
        return link ? link->GetMessage() : nullptr;
    }

    bool IsConnected(uint32_t linkMask) const override {
        Guard lock(_dataMutex, kLockThresholdMs, L"IsConnected");
        // Splits the mask into two bits per server: 6 (binary 0110) gives maskA 2 and maskB 1,
        // which asks for link 1 of A and link 0 of B. Higher bits are ignored.
        const uint32_t maskA = linkMask & 3u;
        const uint32_t maskB = (linkMask >> 2) & 3u;
        const bool a = maskA != 0 && _linkA && _linkA->IsConnected(maskA);
        const bool b = maskB != 0 && _linkB && _linkB->IsConnected(maskB);
        return a && b;
    }

    uint32_t ConnectionsState() const override {
        Guard lock(_dataMutex, kLockThresholdMs, L"ConnectionsState");
        const uint32_t a = _linkA ? _linkA->ConnectionsState() : 0;
        const uint32_t b = _linkB ? _linkB->ConnectionsState() : 0;
        // With A at 1 and B at 3 the result is 1 | 12 = 13. A's state is not masked, so it has to
        // fit in two bits or it would run into those of B.
        return a | (b << 2);
    }

private:
    // Reads _gate, _pipeManager and the link names, so it may run only after the member
    // initialisers, as it does from the constructor body.
    std::shared_ptr<Network::IJsonDoubleTcpClient> _CreateTcpLinks(Network::INetManager& reactor,
                                                                   const JsonDoubleServerClientCrParams& params,
                                                                   RedundancyRole role) {
        Network::JsonDoubleTcpClientCrParams cr;
        cr.Name = role == RedundancyRole::A ? _linkNameA : _linkNameB;
        cr.KeepAliveSettings = params.KeepAliveSettings;
        cr.MsgFactory = params.MsgFactory;
        // The callback owns a share of the gate, so the gate can still be asked after this object
        // is gone. The raw this is used only once the pass is granted.
        std::shared_ptr<Network::CallbackGate> gate = _gate;
        cr.EventCallback = [this, gate, role](Network::JsonMsgChanEvent event) {
            Network::CallbackGate::Pass pass(*gate);
            if (pass)
                _EventNotify(role, event);
        };
        cr.PipeManager = _pipeManager;
        return Network::CreateJsonDoubleTcpClient(reactor, cr);
    }

    // On the link client's thread, without a lock of this client.
    void _EventNotify(RedundancyRole role, Network::JsonMsgChanEvent event) {
        // A link client can raise an event before the constructor has stored it; the pointer is
        // then null and the event is dropped.
        Network::IJsonDoubleTcpClient* link = role == RedundancyRole::A ? _linkA.get() : _linkB.get();
        if (!_eventCallback || link == nullptr)
            return;
        _eventCallback(role, event, link->ConnectionsState());
    }

    // Returns a shared copy, so the caller can use the client after the lock is released. A server
    // that is switched off, or a role other than A and B, gives null.
    std::shared_ptr<Network::IJsonDoubleTcpClient> _GetServerLink(RedundancyRole role) const {
        Guard lock(_dataMutex, kLockThresholdMs, L"_GetServerLink");
        if (role == RedundancyRole::A && _enabledA)
            return _linkA;
        if (role == RedundancyRole::B && _enabledB)
            return _linkB;
        return nullptr;
    }

    // Level -1: written whatever the level.
    void _Log(const std::wstring& text, int32_t level = -1) const {
        if (!_debugLog)
            return;
        if (level < 0)
            _debugLog->LogRecord(_logPrefix + text);
        else
            _debugLog->LogRecord(_logPrefix + text, level);
    }

    // Recursive, like the data lock, so the thread that holds it can enter again. When both are
    // needed, this one comes first.
    Mutex _controlMutex;
    // Guards _params and the two enabled flags; mutable because the const queries lock it too.
    mutable Mutex _dataMutex;
    const std::wstring _name;
    const std::wstring _linkNameA;
    const std::wstring _linkNameB;
    std::shared_ptr<IDebugLog> _debugLog;
    const std::wstring _logPrefix;
    bool _logEnabled = false;
    JsonDoubleServerClientParams _params;
    std::shared_ptr<Network::CallbackGate> _gate = std::make_shared<Network::CallbackGate>();
    // Set in the constructor and reset only in the destructor, which is why some methods read it
    // without the data lock.
    std::shared_ptr<Network::IJsonDoubleTcpClient> _linkA;
    std::shared_ptr<Network::IJsonDoubleTcpClient> _linkB;
    std::function<void(RedundancyRole, Network::JsonMsgChanEvent, uint32_t)> _eventCallback;
    // Says that the server is switched on, not that a link is connected: it is raised before the
    // set-up starts.
    bool _enabledA = false;
    bool _enabledB = false;
    std::shared_ptr<Network::PacketPipeManager> _pipeManager;
};

}  // namespace doubleserver_detail

// The new client has both servers switched off; no link is set up until ControlLinkToServer is
// called.
std::shared_ptr<IJsonDoubleServerClient> CreateJsonDoubleServerClient(Network::INetManager& reactor,
                                                                      const JsonDoubleServerClientCrParams& params) {
    return std::make_shared<doubleserver_detail::JsonDoubleServerClient>(reactor, params);
}

}  // namespace Redundancy
