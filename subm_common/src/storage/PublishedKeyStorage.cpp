#include "storage/PublishedKeyStorage.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace Storage {

// Shared with the subscriptions, which the storage may still call while this wrapper goes.
struct PublishedKeyStorage::Published {
    struct Entry {
        std::shared_ptr<const ValueBase> value;
        bool told = false;   // a change has been published since the key was followed
        bool ready = false;  // read once: reads are answered from here
    };

    std::optional<std::shared_ptr<const ValueBase>> Find(const std::wstring& key) const {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = entries.find(key);
        if (it == entries.end() || !it->second.ready)
            return std::nullopt;
        return it->second.value;
    }

    mutable std::mutex mutex;
    std::map<std::wstring, Entry> entries;
    std::vector<unsigned long> subscriptions;
};

PublishedKeyStorage::PublishedKeyStorage(std::shared_ptr<IKeyStorage> storage)
    : _storage(std::move(storage)), _published(std::make_shared<Published>()) {}

PublishedKeyStorage::~PublishedKeyStorage() {
    std::vector<unsigned long> subscriptions;
    {
        std::lock_guard<std::mutex> lock(_published->mutex);
        subscriptions.swap(_published->subscriptions);
    }
    for (unsigned long id : subscriptions)
        _storage->UnsubscribeValueChanged(id);
}

void PublishedKeyStorage::Follow(const std::vector<std::wstring>& keys) {
    for (const std::wstring& key : keys) {
        {
            std::lock_guard<std::mutex> lock(_published->mutex);
            if (!_published->entries.emplace(key, Published::Entry{}).second)
                continue;
        }
        // The subscription runs on the storage's thread, inside the write. It reads the key
        // again rather than taking the change's value: a subscriber told before it may have
        // written the key once more, and that newer value was published first.
        const std::weak_ptr<IKeyStorage> weakStorage = _storage;
        const std::shared_ptr<Published> published = _published;
        const unsigned long id = _storage->SubscribeValueChangedByKey(
            key, [weakStorage, published, key](const std::vector<NotifyStruct>&) {
                const std::shared_ptr<IKeyStorage> storage = weakStorage.lock();
                if (!storage)
                    return;
                std::shared_ptr<const ValueBase> value = storage->GetAnyTypeValue(key);
                std::lock_guard<std::mutex> lock(published->mutex);
                const auto it = published->entries.find(key);
                if (it != published->entries.end()) {
                    it->second.value = std::move(value);
                    it->second.told = true;
                }
            });
        // Read after subscribing: a change since then has been published already, and is the
        // newer value.
        std::shared_ptr<const ValueBase> value = _storage->GetAnyTypeValue(key);
        std::lock_guard<std::mutex> lock(_published->mutex);
        _published->subscriptions.push_back(id);
        Published::Entry& entry = _published->entries[key];
        if (!entry.told)
            entry.value = std::move(value);
        entry.ready = true;
    }
}

bool PublishedKeyStorage::IsFollowed(const std::wstring& key) const { return _published->Find(key).has_value(); }

std::shared_ptr<const ValueBase> PublishedKeyStorage::GetAnyTypeValue(const std::wstring& key) const {
    if (auto published = _published->Find(key))
        return std::move(*published);
    return _storage->GetAnyTypeValue(key);
}

bool PublishedKeyStorage::GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                                   const std::wstring& typeId) const {
    return _storage->GetAnyTypeValuesByTypeId(out, typeId);
}

bool PublishedKeyStorage::GetValuesByTypeId(std::vector<SetValuesArgItem>& out, const std::wstring& typeId) const {
    return _storage->GetValuesByTypeId(out, typeId);
}

void PublishedKeyStorage::SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                                          std::shared_ptr<OperationInfo> op) {
    _storage->SetAnyTypeValue(key, std::move(value), std::move(op));
}

void PublishedKeyStorage::SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> op) {
    _storage->SetValues(std::move(items), std::move(op));
}

void PublishedKeyStorage::SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                                             std::shared_ptr<const ValueBase> value) {
    // Nobody is told of this write, the published copy included: it is taken here.
    _storage->SetAnyTypeValueWithoutNotification(key, value);
    if (!value)
        return;
    std::lock_guard<std::mutex> lock(_published->mutex);
    const auto it = _published->entries.find(key);
    if (it != _published->entries.end()) {
        it->second.value = std::move(value);
        it->second.told = true;
    }
}

unsigned long PublishedKeyStorage::SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) {
    return _storage->SubscribeValueChangedByKey(key, std::move(callback));
}

unsigned long PublishedKeyStorage::SubscribeValueChangedByType(const std::wstring& typeId,
                                                               ValueChangedCallback callback) {
    return _storage->SubscribeValueChangedByType(typeId, std::move(callback));
}

unsigned long PublishedKeyStorage::SubscribeAnyValueChanged(ValueChangedCallback callback) {
    return _storage->SubscribeAnyValueChanged(std::move(callback));
}

bool PublishedKeyStorage::UnsubscribeValueChanged(unsigned long subscriptionId) {
    return _storage->UnsubscribeValueChanged(subscriptionId);
}

unsigned long PublishedKeyStorage::GetSize() const { return _storage->GetSize(); }

bool PublishedKeyStorage::IsEmpty() const { return _storage->IsEmpty(); }

void PublishedKeyStorage::DeleteEverything() {
    _storage->DeleteEverything();
    // The subscriptions went with everything else: the keys are followed no more.
    std::lock_guard<std::mutex> lock(_published->mutex);
    _published->entries.clear();
    _published->subscriptions.clear();
}

void PublishedKeyStorage::DeleteAllValues() { _storage->DeleteAllValues(); }

void PublishedKeyStorage::ForEach(ForEachFunc fn) const { _storage->ForEach(std::move(fn)); }

void PublishedKeyStorage::ForEachWithType(const std::wstring& typeId, ForEachFunc fn) const {
    _storage->ForEachWithType(typeId, std::move(fn));
}

ContextAutoRemover PublishedKeyStorage::SetScopedContext(std::shared_ptr<OperationInfo> op) {
    return _storage->SetScopedContext(std::move(op));
}

std::shared_ptr<OperationInfo> PublishedKeyStorage::GetContext() const { return _storage->GetContext(); }

bool PublishedKeyStorage::SetContext(std::shared_ptr<OperationInfo> op) { return _storage->SetContext(std::move(op)); }

void PublishedKeyStorage::RemoveContext() { _storage->RemoveContext(); }

}  // namespace Storage
