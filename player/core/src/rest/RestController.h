#pragma once

// The REST controller (id 2): when the service has started it reads the listen address, port,
// TLS switch and allowed origins from "PlayerParameters" and the test token and key pass phrase
// from "ServiceSecrets" (every start reads them again), and starts the REST server; when the
// service stops it stops and releases it. A server that cannot start (a TLS file that does not
// load) is a level-0 record with its text; the service runs on without REST. The WebSocket
// routes of the running server's router are handed out to other controllers.

#include <memory>
#include <string>

#include "base/VexoPlayerController.h"
#include "errors/LogStream.h"

class IVexoServerApi;

namespace Core {
class BaseBrain;
class IWebSocketRoute;
}  // namespace Core

namespace VexoPlayer {

class RestinioPlayerServer;

class RestController : public Controller {
public:
    // The API may be null while the API controller does not exist: no server is made then.
    // `loopbackDefault`: a record that still names the product's default endpoint (every
    // address, 8919) is listened on at 127.0.0.1 with a port the system picks (test brains).
    RestController(Core::BaseBrain& brain, IVexoServerApi* api, bool loopbackDefault = false);
    ~RestController() override;

    IVexoServerApi* GetApi() const { return _api; }

    // On the brain thread.
    void Init();
    void Deinit();
    // The route of that exact path of the running server's router; empty without a server.
    std::shared_ptr<Core::IWebSocketRoute> GetWebSocketRoute(const std::string& path) const;
    // The running server's bound port, 0 without one (tests listen on port 0).
    uint16_t BoundPort() const;

private:
    IVexoServerApi* const _api;
    const bool _loopbackDefault;
    Dbg::LogHolder _log;
    std::shared_ptr<RestinioPlayerServer> _server;
};

}  // namespace VexoPlayer
