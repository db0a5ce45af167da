/*
 * Runs the HTTP server that carries the REST routes. Start turns the settings into router options
 * and one listener, with certificate files if TLS is on, then builds the server and starts it. The
 * router is handed over with the listener's settings, while _router stays a plain pointer for
 * Stop, which resets the router's authorisation base once the server is halted.
 */
#include "rest/RestinioPlayerServer.h"

#include <utility>

#include "api/IVexoServerApi.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/path_helpers.h"
#include "rest/RestRouter.h"
#include "text/text_conv.h"
#include "web/RestinioHttpServer.h"

namespace VexoPlayer {

RestinioPlayerServer::RestinioPlayerServer(IVexoServerApi& api, RestServerSettings settings)
    : _api(api), _settings(std::move(settings)) {}

RestinioPlayerServer::~RestinioPlayerServer() {
    // Ends the server before the other members are destroyed, whatever their order of declaration.
    _server.reset();
}

void RestinioPlayerServer::Start() {
    const std::shared_ptr<IDebugLog> debugLog = Environment()->DebugLog();
    const bool logOn = debugLog && debugLog->IsLogEnabled(L"RestServer");

    Core::RestinoRouterBase::Options options;
    options.AllowedOrigins = _settings.AllowedOrigins;
    options.TestAccessToken = _settings.TestAccessToken;
    options.SecureListener = _settings.Tls;
    options.SigningKey = _api.GetJwtSigningKey();
    auto router = std::make_unique<RestApi::RestRouter>(_api, std::move(options));
    // Taken before the move below empties the unique_ptr; the router itself does not change its
    // address.
    RestApi::RestRouter* const routerPointer = router.get();

    std::vector<Web::Restinio::HttpServer<RestApi::RestRouter>::Settings> settings(1);
    settings[0].address = text::UTF16_UTF8(_settings.Address);
    settings[0].port = _settings.Port;
    settings[0].router = std::move(router);
    settings[0].log = logOn ? debugLog : nullptr;
    if (_settings.Tls) {
        const std::string working = text::UTF16_UTF8(Environment()->GetWorkingPath());
        Web::Restinio::TlsSettings tls;
        tls.CertificateChainFile = fs::JoinPaths(working, "certs", "rest", "server.pem");
        tls.PrivateKeyFile = tls.CertificateChainFile;
        tls.DhParametersFile = fs::JoinPaths(working, "certs", "rest", "dh4096.pem");
        tls.Method = 18;
        tls.PassPhrase = _settings.TlsKeyPassphrase;
        settings[0].tls = std::move(tls);
    }
    auto server = std::make_unique<Web::Restinio::HttpServer<RestApi::RestRouter>>(kPoolSize, settings);
    // Cleared first, because the assignment to _server destroys a previous server, and the old
    // pointer must not outlast it.
    _router = nullptr;
    _server = std::move(server);
    _router = routerPointer;
    _server->Start();
}

void RestinioPlayerServer::Stop() {
    if (!_server)
        return;
    // The server object is kept after stopping, so _router can still be used below.
    _server->Stop(Web::Restinio::abort_app_in_error_callback_t{});
    if (_router != nullptr)
        _router->ResetAuthBase();
}

uint16_t RestinioPlayerServer::BoundPort() const {
    return _server ? _server->BoundPort(0) : 0;
}

}  // namespace VexoPlayer
