// The stored record types of this library, registered by name so that every program that reads
// stored values links them (see ValueBase::_RegisterBuiltInValueBuilders).

#include "BaseBrainConfig.h"
#include "NetworkState.h"
#include "redundancy/RedundancyConfig.h"
#include "storage/ValueBase.h"

namespace Storage {

void ValueBase::_RegisterBuiltInValueBuilders() {
    struct Entry {
        const wchar_t* typeId;
        ValueBuilder builder;
    };
    const Entry entries[] = {
        {Core::BaseBrainConfigValue::GetTypeIdText(), &Core::BaseBrainConfigValue::UserValueBuilder},
        {Core::NetworkStateValue::GetTypeIdText(), &Core::NetworkStateValue::UserValueBuilder},
        {Redundancy::ServerRedundancyConfigValue::GetTypeIdText(),
         &Redundancy::ServerRedundancyConfigValue::UserValueBuilder},
        {Redundancy::ServerOperationStateValue::GetTypeIdText(), &Redundancy::ServerOperationStateValue::UserValueBuilder},
    };
    // A registration made already (an AutoRegister, or a program's own builder) stays.
    for (const Entry& entry : entries)
        if (!_HasValueBuilder(entry.typeId))
            _RegisterValueBuilder(entry.typeId, entry.builder);
}

}  // namespace Storage
