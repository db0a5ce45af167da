/*
 * Refuses all MPX and RDS requests in the same way: the answer is emptied, the error text is
 * logged and then returned. Setup, cleanup and the two events it listens to leave a log record and
 * change no data of its own.
 */
#include "MpxRdsController.h"

#include "PlayerEvents.h"
#include "VexoPlayerBrain.h"
#include "json/json_value.h"

namespace VexoPlayer {

MpxRdsController::MpxRdsController(Brain& brain)
    : Controller(brain, ControllerId::MpxRds, Sync::EventIds::ServiceStarted, Sync::EventIds::ServiceStopping),
      _log(L"MpxRdsController", true, 1) {
    // The id is captured by value because the handler runs after the loop variable is gone.
    for (uint32_t id : {EventIds::ElemToPlayer, EventIds::RenderRestarted})
        _brain.AddEventHandler(id, [this, id](const Sync::Event&) { _log.LogRecord("OnEvent", std::to_wstring(id)); });
    _log.LogRecord("MpxRdsController", L"MPX/RDS not available");
}

MpxRdsController::~MpxRdsController() {
    _log.LogRecord("~MpxRdsController", L"");
}

void MpxRdsController::_Setup() {
    _log.LogRecord(__func__, L"MPX/RDS not available");
}

void MpxRdsController::_Cleanup() {
    Controller::_Cleanup();
    _log.LogRecord(__func__, L"");
}

// Clearing the answer keeps a caller that reuses the object from reading an earlier result.
// Callers pass their own __func__, so the log names the request and not this helper.
std::wstring MpxRdsController::_NotAvailable(const char* method, JSON::Value& answer) {
    answer.Clear();
    const std::wstring error = L"MPX/RDS not available";
    _log.LogRecord(method, error);
    return error;
}

std::wstring MpxRdsController::GetMpxPars(JSON::Value& answer) {
    return _NotAvailable(__func__, answer);
}

// The parameters are ignored and nothing is stored, so a later GetMpxPars gives the same error.
std::wstring MpxRdsController::SetMpxPars(const JSON::Value&, JSON::Value& answer) {
    return _NotAvailable(__func__, answer);
}

std::wstring MpxRdsController::GetRdsPars(JSON::Value& answer) {
    return _NotAvailable(__func__, answer);
}

std::wstring MpxRdsController::SetRdsPars(const JSON::Value&, JSON::Value& answer) {
    return _NotAvailable(__func__, answer);
}

std::wstring MpxRdsController::GetRdsData(JSON::Value& answer) {
    return _NotAvailable(__func__, answer);
}

std::wstring MpxRdsController::SetRdsData(const JSON::Value&, JSON::Value& answer) {
    return _NotAvailable(__func__, answer);
}

}  // namespace VexoPlayer
