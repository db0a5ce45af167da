#pragma once

// The MPX/RDS controller (id 12) as the service has it without an MPX output: no render graph
// to take settings from or give them to. Every operation leaves its answer document undefined
// and answers the error "MPX/RDS not available", and each call, the start and stop events and
// the player events it follows (6 and 12) write one record to the debug stream
// "MpxRdsController". The encoder settings come behind this same
// surface.

#include <string>

#include "ControllerId.h"
#include "CoreController.h"
#include "errors/LogStream.h"

namespace JSON {
class Value;
}

namespace VexoPlayer {

class Brain;

class MpxRdsController : public Core::Controller<Brain, ControllerId> {
public:
    explicit MpxRdsController(Brain& brain);
    ~MpxRdsController() override;

    // Each clears `answer` and returns the error text (empty on success).
    std::wstring GetMpxPars(JSON::Value& answer);
    std::wstring SetMpxPars(const JSON::Value& pars, JSON::Value& answer);
    std::wstring GetRdsPars(JSON::Value& answer);
    std::wstring SetRdsPars(const JSON::Value& pars, JSON::Value& answer);
    std::wstring GetRdsData(JSON::Value& answer);
    std::wstring SetRdsData(const JSON::Value& data, JSON::Value& answer);

protected:
    void _Setup() override;
    void _Cleanup() override;

private:
    std::wstring _NotAvailable(const char* method, JSON::Value& answer);

    Dbg::LogHolder _log;
};

}  // namespace VexoPlayer
