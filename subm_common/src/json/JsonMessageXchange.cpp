/*
 * Passes what a JSON-over-TCP manager reports on to the application's handlers, acting as the
 * manager's receiver. Init stores the handlers, creates and starts the manager and arms the idle
 * timer; the listen and connect calls depend on it, as both refuse a manager that is absent or not
 * started. A received message goes to the login handler while its connection has no peer id, and
 * otherwise through the connection's own filter to the message handler. Stop, which the destructor
 * also runs, cancels the timer before it stops the manager.
 */
#include "json/JsonMessageXchange.h"

#include <atomic>

#include "SimpleTimer.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "network/INetManager.h"
#include "sockets/ITcpSock.h"
#include "text/string_format.h"

namespace Network {

namespace jsonxchange_detail {

constexpr const char* kSourceFile = "JsonMessageXchange.cpp";
constexpr uint32_t kIdlePeriodMs = 1000;

// Hands itself to the manager as a raw receiver pointer, so the object has to stay alive until the
// manager has been stopped.
class JsonMessageXchange : public IJsonMessageXchange, public IJsonTcpReceiver {
public:
    JsonMessageXchange(const wchar_t* id, uint64_t index)
        : _index(index), _id(id), _logPrefix(L"JsonMessageXchange: " + _id + L": ") {
        Environment env;
        _log = env->DebugLog();
        // The flag can be true only when there is a log object, so code guarded by it uses _log
        // without a null check.
        _logEnabled = _log && _log->IsLogEnabled(L"JsonMessageXchange");
        // The callback arms the timer again itself, and does so after the idle work, so a slow
        // pass pushes the next one back instead of overlapping it.
        _timer.SetCallback([this] {
            IdleBackground();
            _timer.StartTimer(kIdlePeriodMs);
        });
        if (_logEnabled)
            _log->LogRecord(_logPrefix + L"Created", 1);
    }

    ~JsonMessageXchange() override {
        // The timer goes before the manager because its callback uses both this object and
        // _manager.
        _timer.SyncDestroy();
        Stop();
        if (_logEnabled)
            _log->LogRecord(_logPrefix + L"Destroyed", 1);
        _manager.reset();
    }

    uint64_t GetIndex() const override { return _index; }
    const std::wstring& GetId() const override { return _id; }

    ErrInfo Init(INetManager& reactor, const JsonMessageXchangeInfo& info) override {
        if (_logEnabled)
            _log->LogRecord(_logPrefix + L"Init called", 1);
        ErrInfo ei("Init", kSourceFile, __LINE__);
        // The handlers are stored before the manager starts, because its events read them from
        // then on without a lock.
        _connectHandler = info.ConnectHandler;
        _loginHandler = info.LoginHandler;
        _messageHandler = info.MessageHandler;
        _disconnectHandler = info.DisconnectHandler;
        _manager = JsonTcpFactory::CreateJsonTcpManager(ComponentInfo{_id}, _index, reactor, nullptr);
        JsonTcpManagerInfo managerInfo;
        managerInfo.KeepAlive = info.KeepAliveSettings;
        managerInfo.Receiver = this;
        managerInfo.MsgFactory = info.MsgFactory;
        managerInfo.MaxTextBytes = info.MaxTextBytes;
        managerInfo.MaxAttachmentBytes = info.MaxAttachmentBytes;
        ei = _manager->Init(managerInfo);
        if (ei.IsOk()) {
            ei = _manager->Start();
            // Armed whatever Start returned; the error branch below cancels it again. That branch
            // also serves a failed manager Init, where the timer was not armed yet.
            _timer.StartTimer(kIdlePeriodMs);
            if (_logEnabled && ei.IsOk())
                _log->LogRecord(_logPrefix + L"JsonTcpManager init & start OK", 1);
        }
        if (!ei.IsOk()) {
            _timer.CancelTimer();
            _manager->Stop();
            // Tests _log and not _logEnabled, so a failed start is passed to the log even when
            // records of this class are switched off.
            if (_log)
                _log->LogRecord(_logPrefix + L"JsonTcpManager init & start ERROR: " + ei.GetErrorTextShort(), 0);
        }
        return ei;
    }

    ErrInfo StartJsonServer(const wchar_t* address, uint32_t port, bool secure) override {
        _Detail(_logPrefix + (secure ? L"Start Secure JSON server called" : L"Start JSON server called"));
        ErrInfo ei("StartJsonServer", kSourceFile, __LINE__);
        // A repeated call after a successful one returns OK without listening again, even if it
        // names another address or port.
        if (_serverStarted) {
            _Detail(_logPrefix + (secure ? L"Secure JSON server already started" : L"JSON server already started"));
            return ei;
        }
        if (!_manager || !_manager->IsStarted())
            return ei.StrError(_logPrefix + L"Wrong call to StartJsonServer() before Init()");
        const SockAddr local(address, static_cast<int>(port));
        ErrInfo listened = _manager->StartListen(local, secure);
        if (listened.IsOk()) {
            _serverStarted = true;
            _Detail(_logPrefix + L"JSON TCP-server started OK -- " + local.ToString());
            return ei;
        }
        if (_log)
            _log->LogRecord(_logPrefix + L"Listen: " + local.ToString() + L", Error: " + listened.GetErrorTextShort());
        return listened;
    }

    ErrInfo ConnectToJsonServer(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* address, uint32_t port,
                                const std::wstring& connId, bool secure) override {
        return ConnectToJsonServerFrom(conn, nullptr, 0, address, port, connId, secure);
    }

    ErrInfo ConnectToJsonServerFrom(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* localAddress,
                                    uint32_t localPort, const wchar_t* address, uint32_t port,
                                    const std::wstring& connId, bool secure) override {
        const SockAddr remote(address, static_cast<int>(port));
        SockAddr local;
        // Without a local address the local end stays unset and localPort is ignored.
        // ConnectToJsonServer comes this way.
        if (localAddress != nullptr)
            local.Set(localAddress, static_cast<int>(localPort));
        ErrInfo ei("ConnectToJsonServerFrom", kSourceFile, __LINE__);
        const std::wstring tag = _Tag(connId, remote.ToString());
        if (!_manager || !_manager->IsStarted())
            return ei.StrError(tag + L"Wrong call to ConnectToJsonServer() before Init()");
        _Detail(tag + (secure ? L"Outgoing secure TCP connect request to: " : L"Outgoing TCP connect request to: ") +
                remote.ToString());
        ErrInfo made = _manager->CreateClientConnect(conn, local, remote, connId, secure);
        if (made.IsOk() && conn)
            return ei;
        // Clears whatever the caller passed in or the manager left there, so a failed attempt
        // hands back no connection.
        conn.reset();
        if (_logEnabled)
            _log->LogRecord(tag + (secure ? L"Outgoing Secure TCP connect request to: " : L"Outgoing TCP connect request to: ") +
                            remote.ToString() + L", Failed: " + made.GetErrorTextShort());
        return made;
    }

    void Stop() override {
        if (_logEnabled)
            _log->LogRecord(_logPrefix + L"Stop called", 1);
        _timer.CancelTimer();
        // A manager that is absent or not started is left alone, so Stop may also run before Init.
        if (_manager && _manager->IsStarted()) {
            // Listening ends before the manager itself stops, and StopListen is called only if
            // StartJsonServer has succeeded.
            if (_serverStarted)
                _manager->StopListen();
            _manager->Stop();
        }
        if (_logEnabled)
            _log->LogRecord(_logPrefix + L"Stopped", 1);
    }

    void IdleBackground() override {
        if (_manager)
            _manager->IdleBackground();
    }

    // IJsonTcpReceiver
    void OnAccept(const std::shared_ptr<IJsonTcpConnect>& conn) override { _OnBegin(conn, false); }
    void OnConnect(const std::shared_ptr<IJsonTcpConnect>& conn) override { _OnBegin(conn, true); }

    void OnDisconnect(const std::shared_ptr<IJsonTcpConnect>& conn) override {
        if (conn)
            _Detail(_Tag(conn) + L"TCP notification: Disconnect ");
        // The handler takes a non-const reference and may reset or replace its pointer. The copy
        // keeps that away from the caller's pointer and holds the connection for the length of the
        // call; the other callbacks do the same.
        std::shared_ptr<IJsonTcpConnect> c = conn;
        if (_disconnectHandler)
            _disconnectHandler(c, nullptr);
    }

    void OnMsgReceived(const std::shared_ptr<IJsonTcpConnect>& conn, const std::shared_ptr<JsonMsg>& msg) override {
        if (!conn || !msg)
            return;
        std::shared_ptr<IJsonTcpConnect> c = conn;
        // A message handled as a login goes no further, even when the handler returns an empty id;
        // the next message on that connection then comes here again. With no login handler set,
        // connections without an id take the normal path below.
        if (conn->GetId().empty() && _loginHandler) {
            const std::wstring peerId = _loginHandler(c, msg, _index);
            if (!peerId.empty()) {
                conn->SetId(peerId);
                _Detail(_Tag(conn) + L"login handler has assigned peer ID");
            }
            return;
        }
        // A true result ends the handling here, and the message handler does not see the message.
        if (conn->DoPreprocessingFilter(msg))
            return;
        if (_messageHandler)
            _messageHandler(c, msg);
    }

    void OnError(const std::shared_ptr<IJsonTcpConnect>& conn, const ErrInfo& error) override {
        const std::wstring text = error.GetErrorTextShort();
        if (conn)
            _Detail(_Tag(conn) + L"TCP notification: Error: " + text);
        std::shared_ptr<IJsonTcpConnect> c = conn;
        // The text is a local of this method, so the pointer holds only during the call; a handler
        // that needs it later must copy the string.
        if (_disconnectHandler)
            _disconnectHandler(c, &text);
    }

private:
    // Common start of accepted and outgoing connections. The direction changes just the log text
    // and is not passed to the handler. A null connection, or one without a socket, is logged with
    // an empty address.
    void _OnBegin(const std::shared_ptr<IJsonTcpConnect>& conn, bool outgoing) {
        std::wstring address;
        if (conn) {
            if (auto sock = conn->GetTcpSocket())
                address = sock->GetTcpSockInfo().HostAddr.ToString();
        }
        _Detail(wstring_format(L"%lsTCP notification: %ls address: \"%ls\"", _logPrefix.c_str(),
                               outgoing ? L"outgoing TCP connected OK to" : L"Incoming TCP connection from",
                               address.c_str()));
        std::shared_ptr<IJsonTcpConnect> c = conn;
        if (_connectHandler)
            _connectHandler(c, _index);
    }

    // Detail records need log level 2 or higher on top of the class's own switch. The switch is
    // tested first because _log may be null.
    bool _DetailOn() const { return _logEnabled && _log->GetLogLevel() >= 2; }
    void _Detail(std::wstring&& text) const {
        if (_DetailOn())
            _log->LogRecord(std::move(text));
    }
    std::wstring _Tag(const std::wstring& id, const std::wstring& address) const {
        return wstring_format(L"%ls(id=%ls addr=%ls): ", _logPrefix.c_str(), id.c_str(), address.c_str());
    }
    // The connection must not be null; the callbacks test it before they ask for a tag.
    std::wstring _Tag(const std::shared_ptr<IJsonTcpConnect>& conn) const {
        return _Tag(conn->GetId(), conn->GetRemoteAddr());
    }

    std::shared_ptr<IDebugLog> _log;
    const uint64_t _index;
    const std::wstring _id;
    // Built from _id in the constructor, so it has to stay declared after it: members are
    // initialised in the order of declaration.
    const std::wstring _logPrefix;
    bool _logEnabled = false;
    std::function<void(JsonMessageXchangeInfo::ConnectionPtr&, uint64_t)> _connectHandler;
    std::function<std::wstring(JsonMessageXchangeInfo::ConnectionPtr&, const JsonMessageXchangeInfo::MessagePtr&,
                               uint64_t)>
        _loginHandler;
    std::function<void(JsonMessageXchangeInfo::ConnectionPtr&, const JsonMessageXchangeInfo::MessagePtr&)>
        _messageHandler;
    std::function<void(JsonMessageXchangeInfo::ConnectionPtr&, const std::wstring*)> _disconnectHandler;
    std::shared_ptr<IJsonTcpManager> _manager;
    bool _serverStarted = false;
    // Declared last and therefore destroyed first, before the manager and the handlers its
    // callback can reach.
    cmn::SimpleTimerCb _timer;
};

}  // namespace jsonxchange_detail

IJsonMessageXchange* CreateJsonMessageXchange(const wchar_t* id, uint64_t index) {
    return new jsonxchange_detail::JsonMessageXchange(id, index);
}

}  // namespace Network
