#include "storage/KeyStorageSelfCheck.h"

#include <string>
#include <string_view>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/text_conv.h"

namespace Storage {

namespace {

// This file's path from the project root, whatever folder it was compiled from.
std::wstring SelfCheckSourcePath() {
    const std::string_view path(__FILE__);
    const size_t root = path.rfind("subm_common/");
    return text::UTF8_UTF16(root == std::string_view::npos ? path : path.substr(root));
}

}  // namespace

KeyStorageSelfCheck::KeyStorageSelfCheck() : _storage(CreateKeyStorage()) {}

std::shared_ptr<IKeyStorage> CreateKeyStorageSelfCheck() {
    return std::make_shared<KeyStorageSelfCheck>();
}

void KeyStorageSelfCheck::SelfCheck() const {
    const std::thread::id queueThread = _storageQueueThreadId.load();
    if (queueThread == std::thread::id())
        return;
    const std::thread::id cur_thread_id = std::this_thread::get_id();
    const int line = __LINE__ + 1;
    if (queueThread == cur_thread_id)
        return;
    Environment env;
    if (std::shared_ptr<IDebugLog> log = env->DebugLog())
        log->LogRecord(std::wstring(L"ASSERT(_storageQueueThreadId == cur_thread_id) Method=SelfCheck File='") +
                           SelfCheckSourcePath() + L"' Line=" + std::to_wstring(line),
                       0);
}

// Checks the thread, then forwards the call with its arguments unchanged.
#define KEY_STORAGE_SELF_CHECKED(call) \
    SelfCheck();                       \
    return _storage->call

ContextAutoRemover KeyStorageSelfCheck::SetScopedContext(std::shared_ptr<OperationInfo> op) {
    KEY_STORAGE_SELF_CHECKED(SetScopedContext(std::move(op)));
}
std::shared_ptr<OperationInfo> KeyStorageSelfCheck::GetContext() const { KEY_STORAGE_SELF_CHECKED(GetContext()); }
bool KeyStorageSelfCheck::SetContext(std::shared_ptr<OperationInfo> op) {
    KEY_STORAGE_SELF_CHECKED(SetContext(std::move(op)));
}
void KeyStorageSelfCheck::RemoveContext() { KEY_STORAGE_SELF_CHECKED(RemoveContext()); }

std::shared_ptr<const ValueBase> KeyStorageSelfCheck::GetAnyTypeValue(const std::wstring& key) const {
    KEY_STORAGE_SELF_CHECKED(GetAnyTypeValue(key));
}
bool KeyStorageSelfCheck::GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                                   const std::wstring& typeId) const {
    KEY_STORAGE_SELF_CHECKED(GetAnyTypeValuesByTypeId(out, typeId));
}
void KeyStorageSelfCheck::SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                                          std::shared_ptr<OperationInfo> op) {
    KEY_STORAGE_SELF_CHECKED(SetAnyTypeValue(key, std::move(value), std::move(op)));
}
void KeyStorageSelfCheck::SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> op) {
    KEY_STORAGE_SELF_CHECKED(SetValues(std::move(items), std::move(op)));
}
void KeyStorageSelfCheck::SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                                             std::shared_ptr<const ValueBase> value) {
    KEY_STORAGE_SELF_CHECKED(SetAnyTypeValueWithoutNotification(key, std::move(value)));
}
unsigned long KeyStorageSelfCheck::SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) {
    KEY_STORAGE_SELF_CHECKED(SubscribeValueChangedByKey(key, std::move(callback)));
}
unsigned long KeyStorageSelfCheck::SubscribeValueChangedByType(const std::wstring& typeId,
                                                               ValueChangedCallback callback) {
    KEY_STORAGE_SELF_CHECKED(SubscribeValueChangedByType(typeId, std::move(callback)));
}
unsigned long KeyStorageSelfCheck::SubscribeAnyValueChanged(ValueChangedCallback callback) {
    KEY_STORAGE_SELF_CHECKED(SubscribeAnyValueChanged(std::move(callback)));
}
bool KeyStorageSelfCheck::UnsubscribeValueChanged(unsigned long subscriptionId) {
    KEY_STORAGE_SELF_CHECKED(UnsubscribeValueChanged(subscriptionId));
}
unsigned long KeyStorageSelfCheck::GetSize() const { KEY_STORAGE_SELF_CHECKED(GetSize()); }
bool KeyStorageSelfCheck::IsEmpty() const { KEY_STORAGE_SELF_CHECKED(IsEmpty()); }
void KeyStorageSelfCheck::DeleteEverything() { KEY_STORAGE_SELF_CHECKED(DeleteEverything()); }
void KeyStorageSelfCheck::DeleteAllValues() { KEY_STORAGE_SELF_CHECKED(DeleteAllValues()); }
void KeyStorageSelfCheck::ForEach(ForEachFunc fn) const { KEY_STORAGE_SELF_CHECKED(ForEach(std::move(fn))); }
void KeyStorageSelfCheck::ForEachWithType(const std::wstring& typeId, ForEachFunc fn) const {
    KEY_STORAGE_SELF_CHECKED(ForEachWithType(typeId, std::move(fn)));
}

#undef KEY_STORAGE_SELF_CHECKED

}  // namespace Storage
