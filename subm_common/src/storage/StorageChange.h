#pragma once

// The small records that travel with storage writes and change notifications.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Storage {

class ValueBase;
struct OperationInfo;

// One entry of a batch write; an empty value deletes the key.
struct SetValuesArgItem {
    std::wstring key;
    std::shared_ptr<const ValueBase> value;
};

// One change as subscribers receive it.
struct NotifyStruct {
    std::wstring typeId;                            // of the new value, or of the old one on deletion
    std::wstring key;
    std::shared_ptr<const ValueBase> oldValue;      // empty when the key was new
    std::shared_ptr<const ValueBase> newValue;      // empty when the key was deleted
    std::shared_ptr<OperationInfo> operationInfo;  // empty when none was given
};

using ValueChangedCallback = std::function<void(const std::vector<NotifyStruct>&)>;

}  // namespace Storage
