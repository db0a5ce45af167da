/*
 * Keeps one client logged in to up to two servers and lets other threads wait for replies that
 * arrive on the link thread. Start runs the reactor and then the links; a link that comes up
 * triggers a login, whose answer fills the per-server state that ChooseActiveServer reads. Send
 * files a PendingRequest under its message id, and the link thread either matches an incoming
 * message to it or passes the message to _Dispatch, which updates the state or calls the handler.
 * The state, the link pointer and the request table each have their own lock, and state changes
 * are reported after the state lock is released.
 */
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "DbClient/DbClientCatalogue.h"
#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/JsonKeepAlive.h"
#include "JsonMsg/JsonMsgFactory.h"
#include "JsonMsg/JsonMsgLogin.h"
#include "JsonMsg/JsonMsgRedundancy.h"
#include "debuglog/IDebugLog.h"
#include "errors/LogStream.h"
#include "json/JsonMsgCommonDefs.h"
#include "network/INetManager.h"
#include "os/DebugMutex.h"
#include "redundancy/JsonDoubleServerClient.h"

namespace MelvarDbServiceCommon {

namespace dbclient_detail {

using Redundancy::RedundancyRole;
using Redundancy::ServicesControl;

constexpr const char kSourceFile[] = "DoubleServerDbClient.cpp";
// Passed wherever the request table is locked. Those holds cover only a lookup, insert, erase or
// scan; waking a sender happens after the table is released.
constexpr uint32_t kRequestLockLogMs = 5;
// The longest sleep between two looks at the state in ChooseActiveServer, and so about the longest
// delay in noticing a newly active server.
constexpr std::chrono::milliseconds kActiveServerPoll{100};

const wchar_t* RoleLetter(RedundancyRole role) {
    return role == RedundancyRole::A ? L"A" : L"B";
}

// One request waiting for its reply. Its own lock and condition variable tie the sender's
// test for the reply to the storing of it, so no reply is missed and no two senders contend.
struct PendingRequest {
    // The id is copied, so filing and removal use the same key whatever happens to the request
    // object, which the caller still holds.
    PendingRequest(uint32_t id, RedundancyRole role) : MsgId(id), Role(role) {}
    const uint32_t MsgId;
    const RedundancyRole Role;
    std::mutex Mutex;
    std::condition_variable Cond;
    std::shared_ptr<Network::JsonMsg> Reply;
    std::wstring Failure;  // set when the wait is ended without a reply

    // Call with Mutex held while the request is shared. An empty Failure counts as not done, so a
    // text that ends a wait must not be empty.
    bool Done() const { return Reply != nullptr || !Failure.empty(); }
};

// Which client, if any, the current thread is dispatching messages for.
thread_local const void* t_dispatchingClient = nullptr;

// Marks the thread for the length of a scope. The previous mark is put back rather than cleared,
// so if one client's dispatch runs inside another's, the outer one is marked again when the inner
// one ends.
class DispatchMark {
public:
    explicit DispatchMark(const void* client) : _previous(t_dispatchingClient) { t_dispatchingClient = client; }
    ~DispatchMark() { t_dispatchingClient = _previous; }
    DispatchMark(const DispatchMark&) = delete;
    DispatchMark& operator=(const DispatchMark&) = delete;

private:
    const void* _previous;
};

class DoubleServerDbClient : public DbClientCatalogue {
public:
    // Only stores the settings and creates the reactor; nothing connects until Start.
    DoubleServerDbClient(const RedundancyDoubleClientParams& params, std::shared_ptr<CustomLoginParameters> loginParams,
                         const std::wstring& clientName, const DoubleServerDbClientTimes& times)
        : _serverA(params.ServerA),
          _serverB(params.ServerB),
          _login(params.Login),
          _password(params.Password),
          _loginParams(std::move(loginParams)),
          _clientName(clientName),
          _times(times),
          _reactor(Network::NetFactory::CreateNetManager(L"DoubleServerDbClient-NetManager", false, 0, false)),
          _requestsMutex(L"DoubleServerDbClient::RequestsMutex"),
          _logHolder(L"DoubleServerDbClient", true, 1) {
        // Writes through the shared pointer into the caller's object. If two clients are given the
        // same object, it ends up with the name of the one built later.
        if (_loginParams)
            _loginParams->ClientId = _clientName;
    }

    ~DoubleServerDbClient() override {
        // The link client's destructor waits for its callbacks, which reach into this object.
        std::shared_ptr<Redundancy::IJsonDoubleServerClient> links = _TakeLinks();
        // Released with _linksMutex already free. A callback still running may call _Links, and
        // would block for good if the destructor held that lock while waiting for the callback.
        links.reset();
        _WakeAllRequests(L"Client stopped.");
        if (_reactor && _reactor->IsStarted())
            _reactor->Stop();
    }

    // ---- requests

    ErrInfo Send(RedundancyRole role, const std::shared_ptr<Network::JsonMsg>& request,
                 std::shared_ptr<Network::JsonMsg>& reply, bool longWait) override {
        // The steps below are ordered so that the request is in the table for the whole time a
        // reply to it can be accepted, and is out of it again on each way out after filing.
        Dbg::LogStream ls(__func__, _logHolder);
        ls.S() << L" msg=" << (request ? request->Msg : std::wstring());
        ErrInfo ei(__func__, kSourceFile, __LINE__);
        // Replies are stored by the thread that runs ServerEventNotify. If that thread slept here,
        // nothing could complete the request and the wait would only run into its timeout.
        if (t_dispatchingClient == this)
            return _Fail(ls, ei, L"Can not wait for a reply on the link thread");
        // Holding an own reference keeps the link client alive through the call even if Start
        // swaps in another one meanwhile.
        std::shared_ptr<Redundancy::IJsonDoubleServerClient> links = _Links();
        if (!links)
            return _Fail(ls, ei, L"No active link");
        if (!request)
            return _Fail(ls, ei, L"No request");
        _StampClientId(*request);
        auto pending = std::make_shared<PendingRequest>(request->MsgId, role);
        {
            // Filed before sending, because the reply can arrive on the link thread before
            // SendMessage returns. Without an entry it would be taken for an unrequested message
            // and go to _Dispatch.
            LockGuard<RequestsMutex> lock(_requestsMutex, kRequestLockLogMs, L"");
            _requests[pending->MsgId] = pending;
        }
        // Nothing will answer a message that was not sent, so its entry is taken out at once.
        if (!links->SendMessage(request, role)) {
            _RemoveRequest(pending->MsgId);
            return _Fail(ls, ei, L"Can not send message.");
        }
        bool answered = false;
        {
            std::unique_lock<std::mutex> lock(pending->Mutex);
            const std::chrono::milliseconds limit = longWait ? _times.LongReplyTimeout : _times.ReplyTimeout;
            // The predicate is tested before sleeping and after each wake-up, so a reply that is
            // already there returns at once and a spurious wake-up does not end the wait. False
            // means the limit passed with neither reply nor failure.
            answered = pending->Cond.wait_for(lock, limit, [&] { return pending->Done(); });
        }
        // From here a late reply finds no entry, so _CompleteRequest returns false and the message
        // goes to _Dispatch.
        _RemoveRequest(pending->MsgId);
        if (!answered)
            return _Fail(ls, ei, L"Reply timeout.");
        // The sender is the only one left holding the request: no lock needed from here.
        if (!pending->Failure.empty())
            return _Fail(ls, ei, pending->Failure);
        // First write to the caller's pointer, so the failures above leave it as it was, while an
        // "error" answer below leaves it holding the error message. A reply stored after the wait
        // was ended is not used, since Failure is tested first.
        reply = pending->Reply;
        if (!reply)
            return _Fail(ls, ei, L"Empty reply.");
        // The table matched the reply by the id copied at filing; this compares it with the id the
        // request carries now, so it fails if that was changed in between.
        if (reply->AckMsgId != request->MsgId)
            return _Fail(ls, ei, L"Bad reply.");
        // An answer of "error" becomes a failed ErrInfo with the server's text, or a general text
        // if the message is not of the error type.
        if (reply->Msg == L"error") {
            const auto* error = dynamic_cast<const Network::JsonMsgError*>(reply.get());
            return _Fail(ls, ei, error ? error->Txt : std::wstring(L"Undefined error."));
        }
        ls.Ok();
        return ei;
    }

    ErrInfo Send(const std::shared_ptr<Network::JsonMsg>& request, std::shared_ptr<Network::JsonMsg>& reply,
                 bool longWait) override {
        ErrInfo ei(__func__, kSourceFile, __LINE__);
        // Tested here as well, ahead of ChooseActiveServer, which may sleep. On the link thread
        // that sleep would hold up the very messages that make a server active.
        if (t_dispatchingClient == this)
            return ei.StrError(L"Can not wait for a reply on the link thread");
        RedundancyRole role{};
        if (!ChooseActiveServer(role))
            return ei.StrError(L"There is no active server");
        // The server is chosen once. If it stops being active during the wait, the request is not
        // moved to the other one.
        return Send(role, request, reply, longWait);
    }

    // Files no PendingRequest, so it may be used on the link thread, and an answer arrives through
    // _Dispatch. Success means the link client accepted the message, not that the server handled
    // it.
    ErrInfo Post(RedundancyRole role, const std::shared_ptr<Network::JsonMsg>& msg) override {
        ErrInfo ei(__func__, kSourceFile, __LINE__);
        std::shared_ptr<Redundancy::IJsonDoubleServerClient> links = _Links();
        if (!links)
            return ei.StrError(L"There is no active link");
        if (msg)
            _StampClientId(*msg);
        if (!links->SendMessage(msg, role))
            return ei.StrError(L"Can not post message");
        return ei;
    }

    // Needs a server that already reports Active, so the first login after a link comes up uses
    // the overload with a role.
    ErrInfo LoginAsync(const std::wstring& login, const std::wstring& password) override {
        RedundancyRole role{};
        if (!ChooseActiveServer(role))
            return ErrInfo(__func__, kSourceFile, __LINE__).StrError(L"Can`t login async. There is no active server");
        return LoginAsync(role, login, password);
    }

    // The outcome arrives later in _Dispatch as a login result. The credentials given here are not
    // kept: after a reconnect _OnLinkChanged logs in with those from the constructor.
    ErrInfo LoginAsync(RedundancyRole role, const std::wstring& login, const std::wstring& password) override {
        auto msg = std::make_shared<Network::JsonMsgLogin>();
        msg->Login = login;
        msg->Password = password;
        msg->LoginParameters = _loginParams;
        msg->KeepAlive = Network::GetDefaultKeepAliveSettings();
        return Post(role, msg);
    }

    // The answer comes to _Dispatch as JsonMsgGetRedundancyModeResult and updates the state there.
    ErrInfo GetRedundancyModeAsync() override {
        return PostToActive(__func__, std::make_shared<Network::JsonMsgGetRedundancyMode>(),
                            L"Can`t get redundancy mode async. There is no active server");
    }

    // Changes nothing locally. Redund for this server follows only when the server reports its
    // mode.
    ErrInfo SetActiveAsync(RedundancyRole role) override {
        auto msg = std::make_shared<Network::JsonMsgRedundancyMode>();
        msg->ServicesControl = ServicesControl::Active;
        return Post(role, msg);
    }

    // ---- life cycle

    bool Start() override {
        if (!_reactor)
            return false;
        if (_reactor->IsStarted())
            return true;
        if (!_reactor->Start())
            return false;
        Redundancy::JsonDoubleServerClientCrParams cr;
        cr.Name = L"DBServiceClient";
        cr.KeepAliveSettings = Network::GetDefaultKeepAliveSettings();
        cr.MsgFactory = &Network::_globalJsonMsgFactory;
        // The callback captures a bare `this`, so the link client must be gone before the members
        // it reaches are destroyed.
        cr.EventCallback = [this](RedundancyRole role, Network::JsonMsgChanEvent event, uint32_t linkState) {
            ServerEventNotify(role, event, linkState);
        };
        bool activeA = false;
        bool activeB = false;
        {
            // LinkActive records whether an address is configured, not whether the link is up.
            // With only B configured, A gets false and B true, and both stay Disconnected until a
            // link reports.
            std::lock_guard<std::mutex> lock(_stateMutex);
            _state.A.LinkActive = activeA = !_serverA.ServerAddress.empty();
            _state.B.LinkActive = activeB = !_serverB.ServerAddress.empty();
        }
        if (!activeA && !activeB) {
            _LogText(L"Connection tcp addresses is empty");
            return false;
        }
        std::shared_ptr<Redundancy::IJsonDoubleServerClient> links =
            Redundancy::CreateJsonDoubleServerClient(*_reactor, cr);
        if (!links) {
            _LogText(L"Can`t create json double server client");
            return false;
        }
        std::shared_ptr<Redundancy::IJsonDoubleServerClient> previous;
        {
            // The new client is published before any link is switched on, because the first link
            // event posts a login through _Links. The old one is only swapped out here and
            // released after the lock, as its destructor waits for callbacks that may need the
            // same lock.
            std::lock_guard<std::mutex> lock(_linksMutex);
            previous = std::exchange(_links, links);
        }
        previous.reset();
        Redundancy::JsonDoubleServerClientParams params;
        params.ServerA.Link0 = _LinkParams(_serverA);
        params.ServerB.Link0 = _LinkParams(_serverB);
        ErrInfo setup = links->SetupConnections(params);  // a failure writes itself to the log
        // A server without an address is explicitly switched off.
        links->ControlLinkToServer(RedundancyRole::A, activeA);
        links->ControlLinkToServer(RedundancyRole::B, activeB);
        return true;
    }

    void Stop() override {
        // The links report their own closing as it happens; Stop reports both servers at once.
        _stopping = true;
        if (std::shared_ptr<Redundancy::IJsonDoubleServerClient> links = _Links()) {
            for (const RedundancyRole role : {RedundancyRole::A, RedundancyRole::B}) {
                ServiceConnectState connect;
                {
                    // Held only for the read: link callbacks take _stateMutex too, so it must be
                    // free when ControlLinkToServer is called.
                    std::lock_guard<std::mutex> lock(_stateMutex);
                    connect = _state.Of(role).Connect;
                }
                if (connect != ServiceConnectState::Disconnected)
                    links->ControlLinkToServer(role, false);
            }
            ServiceConnectionState before, after;
            {
                // Both servers are reset under one hold, so the handler gets one report of the
                // whole change instead of one for each server.
                std::lock_guard<std::mutex> lock(_stateMutex);
                before = _state;
                for (const RedundancyRole role : {RedundancyRole::A, RedundancyRole::B})
                    _ResetServer(_state.Of(role));
                after = _state;
            }
            OnConnectionStateChanged(before, after);
            links->CleanupConnections();
        }
        // Needed because _OnLinkChanged returns early while _stopping is set and so does not end
        // the waits of closed links.
        _WakeAllRequests(L"Client stopped.");
        if (_reactor && _reactor->IsStarted())
            _reactor->Stop();
        // Cleared last so that a later Start has its link events handled again.
        _stopping = false;
    }

    // Set the handler before Start: the link thread reads it without a lock. It runs on the link
    // thread, and also on the thread that calls Stop.
    void SetAsyncMessageHandler(MessageHandler handler) override { _handler = std::move(handler); }

    // ---- state

    std::wstring GetClientName() const override { return _clientName; }
    // The name doubles as the id that _StampClientId writes into outgoing messages.
    std::wstring GetClientId() const override { return _clientName; }

    bool IsLinkActive(RedundancyRole role) const override { return GetConnectionState().Of(role).LinkActive; }
    bool IsConnected(RedundancyRole role) const override {
        return GetConnectionState().Of(role).Connect == ServiceConnectState::Connected;
    }
    // Looks at the reported mode only. A lost server does not stay active, because _ResetServer
    // sets its mode to Inactive.
    bool IsActive(RedundancyRole role) const override {
        return GetConnectionState().Of(role).Redund == ServicesControl::Active;
    }
    // Takes two separate snapshots, so the answers for A and B may come from slightly different
    // moments.
    bool IsAtLeastOneConnection() const override {
        return IsConnected(RedundancyRole::A) || IsConnected(RedundancyRole::B);
    }
    ServicesControl GetServicesControlState(RedundancyRole role) const override {
        return GetConnectionState().Of(role).Redund;
    }
    // Returns a copy, so the caller can compare several fields without holding the lock.
    ServiceConnectionState GetConnectionState() const override {
        std::lock_guard<std::mutex> lock(_stateMutex);
        return _state;
    }

    // ---- link events (the link client's thread)

    void ServerEventNotify(RedundancyRole role, Network::JsonMsgChanEvent event, uint32_t linkState) {
        // Covers the handler calls as well, so a handler that calls Send on this client gets an
        // error at once instead of blocking the link.
        DispatchMark mark(this);
        if (event == Network::JsonMsgChanEvent::ConnectionStateChanged)
            _OnLinkChanged(role, linkState);
        else if (event == Network::JsonMsgChanEvent::MessagesQueued)
            _OnMessagesQueued(role);
    }

    // Must be called without _stateMutex: the handler may ask for the connection state, which
    // takes that lock, and std::mutex can not be locked twice by one thread.
    void OnConnectionStateChanged(const ServiceConnectionState& before, const ServiceConnectionState& after) {
        // A report that changes nothing, such as a mode the server already had, is neither logged
        // nor passed on.
        if (before == after)
            return;
        std::wostringstream text;
        after.ToStream(text, &before);
        _LogText(text.str());
        if (!_handler)
            return;
        // Sent for each real change and ahead of the ready message, so a handler sees the state
        // change first.
        _handler(std::make_shared<Network::JsonMsgConnectionStateChanged>());
        RedundancyRole role{};
        if (after.GetActive(role)) {
            const ServiceConnectionStateDiff diff = after.DiffFromOldState(before);
            if (diff.activeChanged || diff.activeAppeared || diff.dbConnected)
                _handler(std::make_shared<Network::JsonMsgConnectionReady>(true));
        } else if (before.GetActive(role)) {
            // Sent once, when the last active server goes. If A was active and drops while B is
            // Inactive, `before` has an active server and `after` has none; the next change
            // without an active server finds none in either and skips this.
            _handler(std::make_shared<Network::JsonMsgConnectionReady>(false));
        }
    }

private:
    using RequestsMutex = DebugMutex<std::mutex>;

    static Network::JsonTcpConnectParams _LinkParams(const RedundancyClientParams& server) {
        Network::JsonTcpConnectParams link;
        link.FromAddress = server.LocalAddress;
        link.Address = server.ServerAddress;
        link.Port = static_cast<uint32_t>(server.ServerPort);
        link.Secure = server.Secure;
        return link;
    }

    // Leaves LinkActive alone, since the address is still configured after the link has gone.
    static void _ResetServer(ServiceConnectionState::Server& server) {
        server.Connect = ServiceConnectState::Disconnected;
        server.Redund = ServicesControl::Inactive;
        server.DB = false;
    }

    // Copies the state, changes it and copies it again under one hold of the lock, then
    // reports outside it.
    template <class Change>
    void _ChangeState(Change change) {
        ServiceConnectionState before, after;
        {
            std::lock_guard<std::mutex> lock(_stateMutex);
            before = _state;
            // Runs under _stateMutex, so `change` must only edit the state it is given and not
            // call anything that reads the state through the lock.
            change(_state);
            after = _state;
        }
        OnConnectionStateChanged(before, after);
    }

    void _ResetServerState(RedundancyRole role) {
        _ChangeState([role](ServiceConnectionState& s) { _ResetServer(s.Of(role)); });
    }

    void _OnLinkChanged(RedundancyRole role, uint32_t linkState) {
        // Only the lowest bit counts: 1 and 3 mean up, 0 and 2 mean down.
        const bool up = (linkState & 1u) != 0;
        if (_stopping)
            return;  // Stop reports both servers and ends every wait itself
        ServiceConnectState connect;
        {
            std::lock_guard<std::mutex> lock(_stateMutex);
            connect = _state.Of(role).Connect;
        }
        // Logs in only when leaving Disconnected, so a repeated "up" event does not send a second
        // login.
        if (connect == ServiceConnectState::Disconnected && up) {
            // Set before the login is sent. From this point ChooseActiveServer waits for a server
            // instead of failing at once.
            _ChangeState([role](ServiceConnectionState& s) { s.Of(role).Connect = ServiceConnectState::Connecting; });
            ErrInfo posted = LoginAsync(role, _login, _password);
            if (!posted.IsOk()) {
                // The link stays with the link client: when it drops and comes back, the next
                // login is tried.
                _ResetServerState(role);
                _LogText(std::wstring(L"Login to the ") + RoleLetter(role) +
                         L"-server could not be sent: " + posted.GetErrorStr());
                posted.Silent();
            }
        } else if (!up) {
            // The state goes first: a sender told "Connection lost." that asks at once must
            // not still hear the server connected.
            if (connect != ServiceConnectState::Disconnected)
                _ResetServerState(role);
            // Done even if the state was already Disconnected, so a request filed in the meantime
            // does not sleep until its timeout.
            _FailRequestsOf(role);
        }
    }

    void _OnMessagesQueued(RedundancyRole role) {
        std::shared_ptr<Redundancy::IJsonDoubleServerClient> links = _Links();
        if (!links)
            return;
        // Empties the queue, since one event may stand for several messages; a null message ends
        // the loop.
        while (std::shared_ptr<Network::JsonMsg> msg = links->GetMessage(role)) {
            // Awaited replies go to their sender alone. Only messages that nobody waits for reach
            // _Dispatch and the handler.
            if (_CompleteRequest(msg))
                continue;
            _Dispatch(role, msg);
        }
    }

    // Matches by the id being answered: a message with AckMsgId 17 goes to the request filed under
    // 17. The entry stays in the table, as Send removes its own.
    bool _CompleteRequest(const std::shared_ptr<Network::JsonMsg>& msg) {
        std::shared_ptr<PendingRequest> pending;
        {
            LockGuard<RequestsMutex> lock(_requestsMutex, kRequestLockLogMs, L"");
            auto it = _requests.find(msg->AckMsgId);
            if (it == _requests.end())
                return false;
            // The shared copy keeps the request alive if its sender times out and removes it now.
            // It also lets the table lock go before the request's own lock is taken, so the two
            // are not held together.
            pending = it->second;
        }
        {
            std::lock_guard<std::mutex> lock(pending->Mutex);
            pending->Reply = msg;
        }
        pending->Cond.notify_all();
        return true;
    }

    // Messages about login, mode and database are used up here; the handler learns of them through
    // OnConnectionStateChanged. The rest are passed to it unchanged.
    void _Dispatch(RedundancyRole role, const std::shared_ptr<Network::JsonMsg>& msg) {
        if (const auto* login = dynamic_cast<const Network::JsonMsgSuccessLoginResult*>(msg.get())) {
            // A server that offers none keeps what this client proposed in its login: the old
            // built-in hour would hold the client on a hung server that long.
            if (std::shared_ptr<Redundancy::IJsonDoubleServerClient> links = _Links())
                links->SetKeepAliveSettings(role, login->KeepAlive ? *login->KeepAlive
                                                                   : Network::GetDefaultKeepAliveSettings());
            const ServicesControl mode = login->RedundancyMode;
            const bool db = login->DbConnected;
            // All three fields change in one step, so there is one report and no moment when the
            // server shows as connected with its old mode or database flag.
            _ChangeState([&](ServiceConnectionState& s) {
                s.Of(role).Connect = ServiceConnectState::Connected;
                s.Of(role).DB = db;
                s.Of(role).Redund = mode;
            });
            // A login answer of Active is taken as it is. For any other mode the server is asked
            // again, and its answer comes back through this method. Post is used because Send
            // would refuse on this thread.
            if (mode != ServicesControl::Active) {
                ErrInfo posted = Post(role, std::make_shared<Network::JsonMsgGetRedundancyMode>());
                if (!posted.IsOk()) {
                    _LogText(posted.GetErrorStr());
                    posted.Silent();
                }
            }
        } else if (const auto* changed = dynamic_cast<const Network::JsonMsgRedundancyStateChangedEvent*>(msg.get())) {
            // SelfState is stored for the server that sent the event; the other server's entry is
            // left alone.
            const ServicesControl mode = changed->State.SelfState;
            _ChangeState([&](ServiceConnectionState& s) { s.Of(role).Redund = mode; });
        } else if (const auto* result = dynamic_cast<const Network::JsonMsgGetRedundancyModeResult*>(msg.get())) {
            const ServicesControl mode = result->ServicesControl;
            _ChangeState([&](ServiceConnectionState& s) { s.Of(role).Redund = mode; });
        } else if (dynamic_cast<const Network::JsonMsgDbConnected*>(msg.get()) != nullptr) {
            _ChangeState([role](ServiceConnectionState& s) { s.Of(role).DB = true; });
        } else if (dynamic_cast<const Network::JsonMsgDbDisconnected*>(msg.get()) != nullptr) {
            _ChangeState([role](ServiceConnectionState& s) { s.Of(role).DB = false; });
        } else if (_handler) {
            // Also receives replies that came too late, after their sender had given up.
            _handler(msg);
        }
    }

protected:
    // A when it reports Active, else B; polled every 100 ms until the wait ends. Fails at once
    // while no server is even connecting.
    bool ChooseActiveServer(RedundancyRole& role) const override {
        {
            std::lock_guard<std::mutex> lock(_stateMutex);
            if (_state.A.Connect == ServiceConnectState::Disconnected &&
                _state.B.Connect == ServiceConnectState::Disconnected)
                return false;
        }
        // Uses the steady clock, so a change of the system time neither shortens nor stretches the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + _times.ActiveServerWait;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(_stateMutex);
                // Tested before the deadline, so even a wait of zero gets one look. GetActive
                // fills `role` when it returns true.
                if (_state.GetActive(role))
                    return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            // Sleeps with the lock released so the link thread can update the state. The last
            // sleep is cut to the time left: a wait of 250 ms sleeps about 100, 100 and 50 ms.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kActiveServerPoll, deadline - now));
        }
    }

private:
    // Erasing an id that is not in the table does nothing.
    void _RemoveRequest(uint32_t msgId) {
        LockGuard<RequestsMutex> lock(_requestsMutex, kRequestLockLogMs, L"");
        _requests.erase(msgId);
    }

    // Their server's link is gone: no reply can come, so the waits end now.
    void _FailRequestsOf(RedundancyRole role) {
        // Picks by role, so losing A leaves requests waiting on B untouched.
        _EndWaits([role](const PendingRequest& r) { return r.Role == role; }, L"Connection lost.");
    }

    void _WakeAllRequests(const wchar_t* text) {
        _EndWaits([](const PendingRequest&) { return true; }, text);
    }

    // Ends the waits that `which` selects but erases nothing; each woken sender removes its own
    // entry. `text` must not be empty, or the senders would go on waiting.
    template <class Which>
    void _EndWaits(Which which, const wchar_t* text) {
        std::vector<std::shared_ptr<PendingRequest>> ended;
        {
            // The requests are only collected here and woken after the table is released, so this
            // lock is not held while a request's own lock is taken.
            LockGuard<RequestsMutex> lock(_requestsMutex, kRequestLockLogMs, L"");
            for (const auto& [id, pending] : _requests)
                if (which(*pending))
                    ended.push_back(pending);
        }
        for (const auto& pending : ended) {
            {
                std::lock_guard<std::mutex> lock(pending->Mutex);
                // A reply that came first wins: if it was stored just before the link dropped, the
                // sender still gets it.
                if (!pending->Reply)
                    pending->Failure = text;
            }
            pending->Cond.notify_all();
        }
    }

    // Messages that do not derive from JsonMsgBase go out without a client id.
    void _StampClientId(Network::JsonMsg& msg) const {
        if (auto* base = dynamic_cast<Network::JsonMsgBase*>(&msg))
            base->ClientId = _clientName;
    }

    // Puts the same text in the call's log entry and in the returned error, so the two agree.
    ErrInfo _Fail(Dbg::LogStream& ls, ErrInfo& ei, const std::wstring& text) const {
        ls.Fail(text);
        return ei.StrError(std::wstring_view(text));
    }

    // Without a debug log the text is dropped.
    void _LogText(const std::wstring& text) const {
        if (const std::shared_ptr<IDebugLog>& log = _logHolder.GetDebugLog())
            log->LogRecord(std::wstring_view(text));
    }

    // Callers work on their own reference and not under the lock, so a swap in Start can not pull
    // the object from under them.
    std::shared_ptr<Redundancy::IJsonDoubleServerClient> _Links() const {
        std::lock_guard<std::mutex> lock(_linksMutex);
        return _links;
    }

    // Moving from the shared_ptr leaves the member null, so later calls to _Links get null and
    // fail cleanly.
    std::shared_ptr<Redundancy::IJsonDoubleServerClient> _TakeLinks() {
        std::lock_guard<std::mutex> lock(_linksMutex);
        return std::move(_links);
    }

    const RedundancyClientParams _serverA;
    const RedundancyClientParams _serverB;
    const std::wstring _login;
    const std::wstring _password;  // sent in "login" only
    // May be null, and is shared with the caller, so later changes to the object show in the next
    // login.
    const std::shared_ptr<CustomLoginParameters> _loginParams;
    const std::wstring _clientName;
    const DoubleServerDbClientTimes _times;
    std::unique_ptr<Network::INetManager> _reactor;
    RequestsMutex _requestsMutex;
    // Requests to both servers share this table, keyed by message id; the role inside each entry
    // tells them apart.
    std::map<uint32_t, std::shared_ptr<PendingRequest>> _requests;
    MessageHandler _handler;
    Dbg::LogHolder _logHolder;
    mutable std::mutex _stateMutex;
    ServiceConnectionState _state;
    // Atomic because Stop sets it on the caller's thread while the link thread reads it.
    std::atomic<bool> _stopping{false};
    mutable std::mutex _linksMutex;
    // Last, so it goes first: its callbacks use every member above.
    std::shared_ptr<Redundancy::IJsonDoubleServerClient> _links;
};

}  // namespace dbclient_detail

// The client comes back unconnected: set the handler, then call Start.
std::shared_ptr<IDoubleServerDbClient> CreateDoubleServerDbClient(const RedundancyDoubleClientParams& params,
                                                                  std::shared_ptr<CustomLoginParameters> loginParams,
                                                                  const std::wstring& clientName,
                                                                  const DoubleServerDbClientTimes& times) {
    return std::make_shared<dbclient_detail::DoubleServerDbClient>(params, std::move(loginParams), clientName, times);
}

}  // namespace MelvarDbServiceCommon
