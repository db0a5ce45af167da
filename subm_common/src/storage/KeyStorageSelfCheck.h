#pragma once

// A key storage wrapper that owns the real storage and checks, on every operation, that it is
// called on the thread registered as the storage queue thread (the brain queue thread). A call
// from another thread is reported to the debug log, not refused.

#include <atomic>
#include <memory>
#include <thread>

#include "storage/IKeyStorage.h"

namespace Storage {

class KeyStorageSelfCheck final : public IKeyStorage {
public:
    KeyStorageSelfCheck();

    // The thread allowed to use the storage; the empty id switches the check off.
    void SetStorageQueueThreadId(std::thread::id id) noexcept { _storageQueueThreadId.store(id); }
    // Writes an assertion record at level 0 when the caller is not the registered thread.
    void SelfCheck() const;

    ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> op) override;
    std::shared_ptr<OperationInfo> GetContext() const override;
    bool SetContext(std::shared_ptr<OperationInfo> op) override;
    void RemoveContext() override;

    std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const override;
    bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                  const std::wstring& typeId) const override;
    void SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                         std::shared_ptr<OperationInfo> op) override;
    void SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> op) override;
    void SetAnyTypeValueWithoutNotification(const std::wstring& key, std::shared_ptr<const ValueBase> value) override;
    unsigned long SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) override;
    unsigned long SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) override;
    unsigned long SubscribeAnyValueChanged(ValueChangedCallback callback) override;
    bool UnsubscribeValueChanged(unsigned long subscriptionId) override;
    unsigned long GetSize() const override;
    bool IsEmpty() const override;
    void DeleteEverything() override;
    void DeleteAllValues() override;
    void ForEach(ForEachFunc fn) const override;
    void ForEachWithType(const std::wstring& typeId, ForEachFunc fn) const override;

private:
    std::shared_ptr<IKeyStorage> _storage;
    std::atomic<std::thread::id> _storageQueueThreadId{};
};

// A new self-check with a new, empty storage inside.
std::shared_ptr<IKeyStorage> CreateKeyStorageSelfCheck();

}  // namespace Storage
