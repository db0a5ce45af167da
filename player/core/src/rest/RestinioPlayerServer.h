#pragma once

// The REST server of the player: one listener (plain HTTP, or TLS with the certificate files
// under the working folder's "certs/rest") running RestApi::RestRouter in the HTTP server with
// ten pool threads. Start, Stop and destruction belong to one owner thread (the brain's).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/IServer.h"
#include "web/RestinoRouterBase.h"

class IVexoServerApi;

namespace RestApi {
class RestRouter;
}

namespace Web::Restinio {
template <class RouterT>
class HttpServer;
}

namespace VexoPlayer {

struct RestServerSettings {
    std::wstring Address;
    uint16_t Port = 0;
    bool Tls = false;
    std::vector<std::string> AllowedOrigins;
    std::string TestAccessToken;  // never logged
    std::string TlsKeyPassphrase;  // never logged
};

class RestinioPlayerServer : public Web::IServer {
public:
    static constexpr size_t kPoolSize = 10;

    RestinioPlayerServer(IVexoServerApi& api, RestServerSettings settings);
    ~RestinioPlayerServer() override;

    // Builds the router and the HTTP server and opens the listener; throws when the server
    // cannot be made (a TLS file that does not load).
    void Start() override;
    // Closes the listener and drops the router's authentication store.
    void Stop() override;

    // The router of the running server, or null.
    RestApi::RestRouter* Router() const { return _router; }
    // The bound port once the listener is open, else 0.
    uint16_t BoundPort() const;

private:
    IVexoServerApi& _api;
    RestApi::RestRouter* _router = nullptr;
    RestServerSettings _settings;
    std::unique_ptr<Web::Restinio::HttpServer<RestApi::RestRouter>> _server;
};

}  // namespace VexoPlayer
