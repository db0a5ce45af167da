/*
 * Ties the life of the REST server to the service's start and stop events. Init gathers two stored
 * records into one settings object and builds a server from it, which becomes `_server` only after
 * Start has returned. Deinit and the route and port queries go by that pointer alone, so a failed
 * start looks to them like no server.
 */
#include "rest/RestController.h"

#include <exception>

#include "CoreBaseBrain.h"
#include "SyncEvent.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "records/PlayerRecordUpdate.h"
#include "records/PlayerStorage.h"
#include "rest/RestRouter.h"
#include "rest/RestinioPlayerServer.h"
#include "text/text_conv.h"
#include "web/IWebSocketRoute.h"
#include "web/RestinioWebSocketRoute.h"

namespace VexoPlayer {

RestController::RestController(Core::BaseBrain& brain, IVexoServerApi* api, bool loopbackDefault)
    : Controller(brain, ControllerId::Rest), _api(api), _loopbackDefault(loopbackDefault), _log(L"RestController", true, 1) {
    brain.AddEventHandler(Sync::EventIds::ServiceStarted, [this](const Sync::Event&) { Init(); });
    brain.AddEventHandler(Sync::EventIds::ServiceStopping, [this](const Sync::Event&) { Deinit(); });
}

RestController::~RestController() {
    _server.reset();
    _log.LogRecord("~RestController", L"");
}

void RestController::Init() {
    Storage::IKeyStorage& storage = *_brain.GetStorageProxy();
    const auto params = ReadSingleRecord<PlayerParametersValue>(storage);
    // This return comes before the reset below, so a server that already runs is left as it is.
    if (!params || _api == nullptr)
        return;
    RestServerSettings settings;
    settings.Address = params->RestIpAddr;
    // Only the low 16 bits are used: a stored 65616 would give port 80.
    settings.Port = static_cast<uint16_t>(params->RestPort & 0xFFFFu);
    // A default-constructed record supplies the product's endpoint to compare with. Both address
    // and port must match; a record that changes either one is used as written.
    if (const PlayerParameters product; _loopbackDefault && params->RestIpAddr == product.RestIpAddr &&
                                        params->RestPort == product.RestPort) {
        settings.Address = L"127.0.0.1";
        settings.Port = 0;
    }
    settings.Tls = params->RestTls;
    for (const std::wstring& origin : params->RestAllowedOrigins)
        settings.AllowedOrigins.push_back(text::UTF16_UTF8(origin));
    // Without this record both texts stay at their defaults and the server is still started.
    if (const auto secrets = ReadSingleRecord<ServiceSecretsValue>(storage)) {
        settings.TestAccessToken = text::UTF16_UTF8(secrets->RestTestAccessToken);
        settings.TlsKeyPassphrase = text::UTF16_UTF8(secrets->RestTlsKeyPassphrase);
    }
    // The old server is let go before the new one starts, since both may name the same port. If
    // the start then fails, there is no server.
    _server.reset();
    auto server = std::make_shared<RestinioPlayerServer>(*_api, std::move(settings));
    try {
        server->Start();
        _server = std::move(server);
    } catch (const std::exception& error) {
        // The service runs on without REST; the text names the file or the set-up step.
        if (const auto log = Environment()->DebugLog())
            log->LogRecord(L"RestController: REST server not started: " + text::UTF8_UTF16(error.what()), 0);
    }
}

void RestController::Deinit() {
    if (!_server)
        return;
    _server->Stop();
    _server.reset();
}

std::shared_ptr<Core::IWebSocketRoute> RestController::GetWebSocketRoute(const std::string& path) const {
    if (!_server || _server->Router() == nullptr)
        return nullptr;
    return _server->Router()->GetWebSocketRoute(path);
}

uint16_t RestController::BoundPort() const {
    return _server ? _server->BoundPort() : 0;
}

}  // namespace VexoPlayer
