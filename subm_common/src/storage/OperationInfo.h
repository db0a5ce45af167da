#pragma once

// Who and what made a storage change: a unique operation identifier, the user ("System" for
// the service's own changes), a short operation name and a further free text.

#include <memory>
#include <string>

namespace Storage {

struct OperationInfo {
    std::wstring operationId;
    std::wstring userName;
    std::wstring operationName;
    std::wstring extra;

    // A fresh identifier, every text empty.
    OperationInfo();

    static std::shared_ptr<OperationInfo> Create();
    // User "System" and the given operation name.
    static std::shared_ptr<OperationInfo> CreateSystem(const std::wstring& operationName);
    static const std::wstring& GetSystemUserName();
};

}  // namespace Storage
