#pragma once

// The record update every writer of a player record follows: read the stored value, make a
// fresh value of its type, copy the stored one into it, change the copy, store the copy under
// the same key with a system operation context. A stored value is never changed in place, so
// readers holding it keep a consistent record.

#include <memory>
#include <string>

#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"

namespace VexoPlayer {

// The single record stored under its type id; empty when nothing of that type is stored there.
template <class V>
typename V::ConstPtr ReadSingleRecord(const Storage::IKeyStorage& storage) {
    return storage.GetValue<V>(V::GetTypeIdText());
}

// A fresh value holding a copy of `stored`, or the record's defaults without one.
template <class V>
std::shared_ptr<V> CopyForUpdate(const typename V::ConstPtr& stored) {
    std::shared_ptr<V> fresh = V::CreateNewValue();
    if (!fresh)
        fresh = std::make_shared<V>();
    if (stored)
        *fresh = *stored;
    return fresh;
}

// Stores the value under its type id, attributed to the service itself.
template <class V>
void StoreSingleRecord(Storage::IKeyStorage& storage, std::shared_ptr<V> value, const wchar_t* operationName) {
    storage.SetAnyTypeValue(V::GetTypeIdText(), std::shared_ptr<const Storage::ValueBase>(std::move(value)),
                            Storage::OperationInfo::CreateSystem(operationName));
}

}  // namespace VexoPlayer
