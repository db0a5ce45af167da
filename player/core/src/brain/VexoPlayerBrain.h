#pragma once

// The player's service object: a brain that carries the three start-up flags, writes the
// player's default records, creates the player's controllers in a fixed order under fixed ids
// and tells them with one synchronous event (1) that the service is about to stop.
//
//     VexoPlayer::Brain brain(info);
//     if (!brain.Init().IsOk()) ...            // records and controllers exist
//     brain.Start();  ...  brain.Stop();  brain.Deinit();
//
// The creation order is the order in which the controllers register their handlers, and so
// the order in which the handlers of one event run. Every controller finds "the folder of the
// running program" as the brain's storage root (GetStorageRootPath): the working path when the
// runner leaves the root empty, a test's temporary root otherwise.

#include <chrono>
#include <cstdint>

#include "Auth/PasswordHash.h"
#include "CoreBaseBrain.h"
#include "base/IServiceModes.h"
#include "errors/ErrInfo.h"
#include "records/PlayerStorage.h"

class IVexoServerApi;

namespace VexoPlayer {

struct BrainInfo : Core::BaseBrainInfo {
    // No audio output: the retransmission and player controllers are not created.
    bool TestMode = false;
    // The audio system was started with its I2S profile.
    bool I2sAudio = false;
    // The service runs as the processor application (always, from the runner).
    bool ProcessorMode = false;
    // Between two attempts to learn the QM100 device's serial number at start-up.
    std::chrono::milliseconds DeviceInfoRetryPause{1000};
    // Of the hash of the local administrator's password made at the first start.
    uint32_t AdminHashIterations = MelvarDbServiceCommon::kPasswordHashIterations;
};

class Brain : public Core::BaseBrain, public IServiceModes {
public:
    explicit Brain(const BrainInfo& info);
    ~Brain() override;

    // The base brain's Init (its failure is returned unchanged, and nothing else happens),
    // then the default records, then the controllers.
    ErrInfo Init() override;
    void Deinit() override;
    ErrInfo Start() override;
    // Fires event 1 and waits until its handlers have run on the brain thread, waits 50 ms,
    // then stops the base brain. Only a started brain stops; another call does nothing.
    void Stop() override;

    // Writes the player's default records into the key storage, repairs known gaps of stored
    // ones and, in processor mode, makes the local administrator; what cannot be written is
    // left out. On the controlling thread, before the queue runs.
    void CheckKeyStorage();
    // The hardware-specific records; exactly one of them runs.
    void CheckKeyStorageInternalDefault();
    void CheckKeyStorageInternalQM100();

    bool IsTestMode() const { return _testMode; }
    bool IsI2sAudio() const { return _i2sAudio; }
    bool IsProcessorMode() const override { return _processorMode; }
    // Listeners left on the product's default endpoint listen on loopback, any port (tests).
    bool IsLoopbackDefaultListeners() const { return _loopbackDefaultListeners; }
    // The service API of the API controller; null before it exists.
    IVexoServerApi* GetVexoServerApi() const { return _api; }

private:
    void _CreateControllers();
    // At most ten attempts to read the device information; the serial number becomes
    // "PlayerId".
    void _LearnSerialNumber();

    const bool _testMode;
    const bool _i2sAudio;
    const bool _processorMode;
    const bool _loopbackDefaultListeners;
    const std::chrono::milliseconds _deviceInfoRetryPause;
    const uint32_t _adminHashIterations;
    IVexoServerApi* _api = nullptr;
    // From a successful Start to the following Stop.
    bool _started = false;
};

}  // namespace VexoPlayer
