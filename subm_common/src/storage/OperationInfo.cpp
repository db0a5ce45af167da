/*
 * Builds the records that say who made a storage change; both factories use the constructor, so
 * each record gets a generated identifier.
 */
#include "storage/OperationInfo.h"

#include "random/Random.h"

namespace Storage {

OperationInfo::OperationInfo() {
    Random::UUIDdata id;
    id.Generate();
    // One extra element for the terminating zero that assign needs.
    wchar_t text[Random::UUIDdata::GetFormattedGuidSize() + 1];
    id.FormatGUID(text);
    operationId.assign(text);
}

std::shared_ptr<OperationInfo> OperationInfo::Create() {
    return std::make_shared<OperationInfo>();
}

std::shared_ptr<OperationInfo> OperationInfo::CreateSystem(const std::wstring& operationName) {
    auto op = std::make_shared<OperationInfo>();
    op->userName = GetSystemUserName();
    op->operationName = operationName;
    return op;
}

const std::wstring& OperationInfo::GetSystemUserName() {
    // Initialised once; the reference stays valid until exit.
    static const std::wstring systemUser(L"System");
    return systemUser;
}

}  // namespace Storage
