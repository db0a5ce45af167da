// The brain's redundancy settings: the stored configuration and operation state of the A/B
// server pair, whether the service's own work should run, and which record types stay out of
// synchronisation with the peer.

#include <array>

#include "CoreBaseBrain.h"
#include "CoreEvents.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"

namespace Core {

const std::set<std::wstring> Def_ItemsExcludedFronRedundancySync{L"ServerRedundancyConfig", L"ServerOperationState",
                                                                   L"BaseBrainConfig", L"NetworkState"};

// Three outcomes. A stored record that check turns down is left alone: false, no write. One that
// check accepts is cloned, updated and written back: false as well. With no record, check is not
// asked; update is applied to a new value, which is stored: true. So false does not tell a caller
// whether anything was written.
bool BaseBrain::_CreateOrUpdateRedundancyConfig(
    const std::function<bool(const Redundancy::ServerRedundancyConfig&)>& check,
    const std::function<void(Redundancy::ServerRedundancyConfig&)>& update, const std::wstring& operationName) {
    using ConfigValue = Redundancy::ServerRedundancyConfigValue;
    const std::wstring& key = Redundancy::GetRedundancyConfigStorageKey();
    std::shared_ptr<ConfigValue> value;
    bool created = false;
    if (auto stored = _keyStorage->GetValue<ConfigValue>(key)) {
        if (!check(*stored))
            return false;
        // The change goes into a clone, because the object GetValue returned may still be read by
        // others holding a pointer to it.
        value = stored->Clone();
    }
    // Also entered if Clone gives null: the call then starts from a new value and counts as a
    // creation.
    if (!value) {
        value = ConfigValue::CreateNewValue();
        if (!value)
            value = std::make_shared<ConfigValue>();
        created = true;
    }
    // On a new record this runs over the defaults, so a first SetServerRunningMode stores a
    // default configuration with just the mode replaced.
    update(*value);
    _keyStorage->SetValue(key, value, Storage::OperationInfo::CreateSystem(operationName));
    return created;
}

std::shared_ptr<const Redundancy::ServerRedundancyConfigValue> BaseBrain::GetRedundancyConfig() {
    // A check that is always false protects an existing record from being rewritten; the empty
    // update lets a missing one be stored with its defaults. The read that follows then finds
    // either.
    _CreateOrUpdateRedundancyConfig([](const Redundancy::ServerRedundancyConfig&) { return false; },
                                    [](Redundancy::ServerRedundancyConfig&) {},
                                    L"Set.GetConfig.Server.Redundancy.Config");
    return _keyStorage->GetValue<Redundancy::ServerRedundancyConfigValue>(Redundancy::GetRedundancyConfigStorageKey());
}

bool BaseBrain::SetWholeRedundancyStruct(const Redundancy::ServerRedundancyConfig& config) {
    return _CreateOrUpdateRedundancyConfig(
        [&](const Redundancy::ServerRedundancyConfig& stored) { return !(stored == config); },
        [&](Redundancy::ServerRedundancyConfig& target) { target = config; }, L"Set.Whole.Server.Redundancy.Config");
}

bool BaseBrain::SetServerRunningMode(Redundancy::ServerRunningMode mode) {
    return _CreateOrUpdateRedundancyConfig(
        [&](const Redundancy::ServerRedundancyConfig& stored) { return stored.OperationMode != mode; },
        [&](Redundancy::ServerRedundancyConfig& target) { target.OperationMode = mode; },
        L"Set.Mode.Server.Redundancy.Config");
}

bool BaseBrain::SetServerRedundancyRole(Redundancy::RedundancyRole role) {
    return _CreateOrUpdateRedundancyConfig(
        [&](const Redundancy::ServerRedundancyConfig& stored) { return stored.RedundancyRole != role; },
        [&](Redundancy::ServerRedundancyConfig& target) { target.RedundancyRole = role; },
        L"Set.Role.Server.Redundancy.Config");
}

// Only given fields are compared and written. With a0 set, the other addresses null and port 0, an
// existing record is rewritten only if its A0 address differs, and keeps its other fields. When no
// record exists, one is created even if nothing is given.
bool BaseBrain::SetRedundancyPeerLink(const wchar_t* a0, const wchar_t* a1, const wchar_t* b0, const wchar_t* b1,
                                      unsigned int port) {
    const wchar_t* const given[4] = {a0, a1, b0, b1};
    // Generic so that it yields const pointers for the stored record and writable ones for the
    // target. The order must stay that of `given`, as both loops pair them by index.
    auto fields = [](auto& config) {
        return std::array{&config.RedundancyIpAddrA0, &config.RedundancyIpAddrA1, &config.RedundancyIpAddrB0,
                          &config.RedundancyIpAddrB1};
    };
    return _CreateOrUpdateRedundancyConfig(
        [&](const Redundancy::ServerRedundancyConfig& stored) {
            const auto current = fields(stored);
            for (size_t i = 0; i < 4; ++i)
                if (given[i] != nullptr && *current[i] != given[i])
                    return true;
            // Reached when no given address differs; port 0 then means nothing to change.
            return port != 0 && stored.RedundancyServerPort != port;
        },
        [&](Redundancy::ServerRedundancyConfig& target) {
            const auto current = fields(target);
            for (size_t i = 0; i < 4; ++i)
                if (given[i] != nullptr)
                    *current[i] = given[i];
            if (port != 0)
                target.RedundancyServerPort = port;
        },
        L"Set.IPaddrPort.Server.Redundancy.Config");
}

std::shared_ptr<const Redundancy::ServerOperationStateValue> BaseBrain::GetServerOperationState() {
    using StateValue = Redundancy::ServerOperationStateValue;
    const std::wstring& key = Redundancy::GetServerOperationStateStorageKey();
    if (auto stored = _keyStorage->GetValue<StateValue>(key))
        return stored;
    std::shared_ptr<StateValue> value = StateValue::CreateNewValue();
    if (!value)
        value = std::make_shared<StateValue>();
    // Cleared before it is stored, so the first state that readers find is the cleared one.
    value->ClearConfig();
    _keyStorage->SetValue(key, value, Storage::OperationInfo::CreateSystem(L"CreateDefaultServerOperationState"));
    return value;
}

// Reads only: unlike GetRedundancyConfig it creates no missing record but answers Inactive. The
// operation state matters in Redundancy mode alone; Standalone is Active whatever that state says.
Redundancy::ServicesControl BaseBrain::GetServicesControlState() {
    const auto config =
        _storageProxy->GetValue<Redundancy::ServerRedundancyConfigValue>(Redundancy::GetRedundancyConfigStorageKey());
    if (!config)
        return Redundancy::ServicesControl::Inactive;
    switch (config->OperationMode) {
        case Redundancy::ServerRunningMode::Standalone:
            return Redundancy::ServicesControl::Active;
        case Redundancy::ServerRunningMode::Redundancy: {
            const auto state = _storageProxy->GetValue<Redundancy::ServerOperationStateValue>(
                Redundancy::GetServerOperationStateStorageKey());
            // Until an operation state has been stored, a server in Redundancy mode stays
            // Inactive.
            return state ? state->GetServicesControlStateInRedundancyMode() : Redundancy::ServicesControl::Inactive;
        }
        // A mode value outside the two handled ones keeps the services off.
        default:
            return Redundancy::ServicesControl::Inactive;
    }
}

void BaseBrain::SendRedundancyControlCommand(Redundancy::RedundancyControlCmd command) {
    // Returning means only that the command is queued; its handlers run later on the brain thread.
    FireAsyncEvent(std::make_shared<Redundancy::ServerControlOperationStateEvent>(command));
}

uint32_t BaseBrain::GetRedundancyMainLinkState() const {
    // This only logs a call from a wrong thread; the provider is still asked.
    AssertBrainQueueThread();
    return _redundancyLinkProvider ? _redundancyLinkProvider->GetMainLinkState() : 0;
}

uint32_t BaseBrain::GetRedundancyReserveLinkState() const {
    AssertBrainQueueThread();
    return _redundancyLinkProvider ? _redundancyLinkProvider->GetReserveLinkState() : 0;
}

bool BaseBrain::IsStorageItemHasToBeSynchronized(const std::wstring& typeId) const {
    // The set lists exceptions, so an unknown type id gives true: a new record type is
    // synchronised unless it is added to the set.
    return _itemsExcludedFromRedundancySync.count(typeId) == 0;
}

}  // namespace Core
