#pragma once

// The REST controller (id 2) as the service has it without its web server: it keeps the
// player service API it was given and serves nothing. It writes one record to the debug stream
// "RestController" when made and when destroyed. The web server and its routes
// come behind it.

#include "VexoPlayerController.h"
#include "errors/LogStream.h"

class IVexoServerApi;

namespace Core {
class BaseBrain;
}

namespace VexoPlayer {

class RestController : public Controller {
public:
    // The API may be null while the API controller does not exist.
    RestController(Core::BaseBrain& brain, IVexoServerApi* api);
    ~RestController() override;

    IVexoServerApi* GetApi() const { return _api; }

private:
    IVexoServerApi* const _api;
    Dbg::LogHolder _log;
};

}  // namespace VexoPlayer
