#pragma once

// The player's client of the database service on the redundant servers A and B. It keeps one
// JSON-over-TCP link to each configured server, logs in on every link that comes up, follows
// which server reports itself Active (A when both do), sends each request there and waits for
// its reply, and hands everything else (notifications, late replies, its own connection
// notices) to one message handler.
//
//     auto client = MelvarDbServiceCommon::CreateDoubleServerDbClient(params, loginParams, L"Player");
//     client->SetAsyncMessageHandler([](const std::shared_ptr<Network::JsonMsg>& msg) { ... });
//     if (!client->Start()) ...
//     std::shared_ptr<Network::JsonMsg> reply;
//     ErrInfo ei = client->Send(request, reply, false);  // up to 1.5 s + 10 s
//     client->Stop();
//
// The handler runs on the link thread (and on the caller's thread of Stop): it must not wait
// for a reply there, so Send called from it fails at once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "DbClient/RedundancyClientParams.h"
#include "DbClient/ServiceConnectionState.h"
#include "errors/ErrInfo.h"
#include "redundancy/OstrandServerRedundancyTypes.h"

namespace Network {
class JsonMsg;
}

namespace MelvarDbServiceCommon {

class CustomLoginParameters;

class IDbNetworkClient {
public:
    virtual ~IDbNetworkClient() = default;
};

class IDoubleServerDbClient : public IDbNetworkClient {
public:
    using MessageHandler = std::function<void(const std::shared_ptr<Network::JsonMsg>&)>;

    // Waits for the reply of `request` from that server: "No active link" before Start, "Can
    // not send message.", "Reply timeout.", "Bad reply.", the server's "error" text, "Connection
    // lost." (a request without limit whose server's link dropped), "Client stopped.".
    virtual ErrInfo Send(Redundancy::RedundancyRole role, const std::shared_ptr<Network::JsonMsg>& request,
                         std::shared_ptr<Network::JsonMsg>& reply, bool waitWithoutLimit) = 0;
    // The same to the active server; "There is no active server" when none is found in time.
    virtual ErrInfo Send(const std::shared_ptr<Network::JsonMsg>& request, std::shared_ptr<Network::JsonMsg>& reply,
                         bool waitWithoutLimit) = 0;
    // Sends without waiting: "There is no active link", "Can not post message".
    virtual ErrInfo Post(Redundancy::RedundancyRole role, const std::shared_ptr<Network::JsonMsg>& msg) = 0;

    virtual ErrInfo LoginAsync(const std::wstring& login, const std::wstring& password) = 0;
    virtual ErrInfo LoginAsync(Redundancy::RedundancyRole role, const std::wstring& login,
                               const std::wstring& password) = 0;
    virtual ErrInfo GetRedundancyModeAsync() = 0;
    virtual ErrInfo SetActiveAsync(Redundancy::RedundancyRole role) = 0;

    virtual bool Start() = 0;
    virtual void Stop() = 0;
    // Installed before Start and not replaced while the links are up.
    virtual void SetAsyncMessageHandler(MessageHandler handler) = 0;

    virtual std::wstring GetClientName() const = 0;
    virtual std::wstring GetClientId() const = 0;
    virtual bool IsLinkActive(Redundancy::RedundancyRole role) const = 0;
    virtual bool IsConnected(Redundancy::RedundancyRole role) const = 0;
    virtual bool IsActive(Redundancy::RedundancyRole role) const = 0;
    virtual bool IsAtLeastOneConnection() const = 0;
    virtual Redundancy::ServicesControl GetServicesControlState(Redundancy::RedundancyRole role) const = 0;
    virtual ServiceConnectionState GetConnectionState() const = 0;
};

// The waits of the client; tests shorten them.
struct DoubleServerDbClientTimes {
    std::chrono::milliseconds ReplyTimeout{10000};
    std::chrono::milliseconds ActiveServerWait{1500};
};

// Nothing starts and no link exists until Start. `loginParams` is sent in every "login" and
// takes the client name as its client id.
std::shared_ptr<IDoubleServerDbClient> CreateDoubleServerDbClient(const RedundancyDoubleClientParams& params,
                                                                  std::shared_ptr<CustomLoginParameters> loginParams,
                                                                  const std::wstring& clientName,
                                                                  const DoubleServerDbClientTimes& times = {});

}  // namespace MelvarDbServiceCommon
