/*
 * Ties the release of key-storage subscriptions to the ServiceStopping event at construction, so a
 * derived controller only has to hand over each id it receives.
 */
#include "base/VexoPlayerController.h"

#include "CoreBaseBrain.h"
#include "storage/IKeyStorage.h"

namespace VexoPlayer {

Controller::Controller(Core::BaseBrain& brain, ControllerId id) : BaseController(ToUnsigned(id)), _brain(brain) {
    _brain.AddEventHandler(Sync::EventIds::ServiceStopping, [this](const Sync::Event&) { UnsubscribeAllKvs(); });
}

void Controller::StoreKvsSubscription(uint64_t subscriptionId) {
    _kvsSubscriptions.push_back(subscriptionId);
}

void Controller::UnsubscribeAllKvs() {
    // The list is emptied before the storage is looked at, so the ids are forgotten even when the
    // brain has no key storage.
    const std::vector<uint64_t> subscriptions = std::move(_kvsSubscriptions);
    _kvsSubscriptions.clear();
    const auto& storage = _brain.GetKeyStorage();
    if (!storage)
        return;
    for (uint64_t id : subscriptions)
        storage->UnsubscribeValueChanged(static_cast<unsigned long>(id));
}

}  // namespace VexoPlayer
