#pragma once

// A key storage wrapper whose reads of chosen keys never wait for the storage's thread: each
// followed key's value is read on that thread and published again there whenever it changes,
// and a reader on any thread copies the published pointer under a short lock. Everything else
// (writes, other keys, enumerations, subscriptions) goes to the wrapped storage as it is.
//
// A write made through the wrapped proxy returns after the storage has told its subscribers, so
// a value written through the proxy is what the next read of its key answers here. Stored values
// are never changed in place, so the published pointers stay consistent records.

#include <memory>
#include <string>
#include <vector>

#include "storage/IKeyStorage.h"

namespace Storage {

class PublishedKeyStorage final : public IKeyStorage {
public:
    // `storage` is the storage's proxy (or the storage itself, used on its own thread).
    explicit PublishedKeyStorage(std::shared_ptr<IKeyStorage> storage);
    // Stops following.
    ~PublishedKeyStorage() override;
    PublishedKeyStorage(const PublishedKeyStorage&) = delete;
    PublishedKeyStorage& operator=(const PublishedKeyStorage&) = delete;

    // Reads of `keys` come from published copies from now on: the values are read now and
    // followed by key subscriptions. Keys followed already are skipped. A storage emptied with
    // DeleteEverything drops the subscriptions; follow the keys again after it.
    void Follow(const std::vector<std::wstring>& keys);
    // Whether reads of key come from a published copy.
    bool IsFollowed(const std::wstring& key) const;

    std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const override;
    bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                  const std::wstring& typeId) const override;
    bool GetValuesByTypeId(std::vector<SetValuesArgItem>& out, const std::wstring& typeId) const override;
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

    ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> op) override;
    std::shared_ptr<OperationInfo> GetContext() const override;
    bool SetContext(std::shared_ptr<OperationInfo> op) override;
    void RemoveContext() override;

private:
    struct Published;

    std::shared_ptr<IKeyStorage> _storage;
    std::shared_ptr<Published> _published;
};

}  // namespace Storage
