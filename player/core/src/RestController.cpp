/*
 * Passes the Rest id to the base class and keeps the API pointer; null is accepted and only
 * changes the constructor's record.
 */
#include "RestController.h"

#include "CoreBaseBrain.h"

namespace VexoPlayer {

RestController::RestController(Core::BaseBrain& brain, IVexoServerApi* api)
    : Controller(brain, ControllerId::Rest), _api(api), _log(L"RestController", true, 1) {
    _log.LogRecord("RestController", api == nullptr ? L"no web server; no API" : L"no web server");
}

RestController::~RestController() {
    _log.LogRecord("~RestController", L"");
}

}  // namespace VexoPlayer
