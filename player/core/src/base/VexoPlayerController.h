#pragma once

// The base of the player's controllers: binds a controller to the brain that owns it and
// releases the controller's key-storage subscriptions when the service stops (event 110003,
// which runs on the stopping thread after the brain queue has ended). Brain event handlers stay
// registered until the brain's Deinit removes every handler.
//
//     SubscriptionId id = _brain.GetKeyStorage()->SubscribeValueChangedByType(...);
//     StoreKvsSubscription(id);

#include <cstdint>
#include <vector>

#include "CoreController.h"
#include "base/ControllerId.h"

namespace Core {
class BaseBrain;
}

namespace VexoPlayer {

class Controller : public Core::BaseController {
public:
    Controller(Core::BaseBrain& brain, ControllerId id);
    ~Controller() override = default;

    // Keeps a subscription id of the brain's key storage for UnsubscribeAllKvs.
    void StoreKvsSubscription(uint64_t subscriptionId);
    // Unsubscribes every kept id, oldest first, and forgets them; a second call does nothing.
    void UnsubscribeAllKvs();

protected:
    Core::BaseBrain& _brain;

private:
    // Touched during construction and on the brain or stopping thread only, never at once.
    std::vector<uint64_t> _kvsSubscriptions;
};

}  // namespace VexoPlayer
