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
    : ForwardingKeyStorage(std::move(storage)), _published(std::make_shared<Published>()) {}

PublishedKeyStorage::~PublishedKeyStorage() {
    std::vector<unsigned long> subscriptions;
    {
        std::lock_guard<std::mutex> lock(_published->mutex);
        subscriptions.swap(_published->subscriptions);
    }
    for (unsigned long id : subscriptions)
        Inner()->UnsubscribeValueChanged(id);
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
        const std::weak_ptr<IKeyStorage> weakStorage = Inner();
        const std::shared_ptr<Published> published = _published;
        const unsigned long id = Inner()->SubscribeValueChangedByKey(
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
        std::shared_ptr<const ValueBase> value = Inner()->GetAnyTypeValue(key);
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
    return Inner()->GetAnyTypeValue(key);
}

void PublishedKeyStorage::SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                                             std::shared_ptr<const ValueBase> value) {
    Inner()->SetAnyTypeValueWithoutNotification(key, value);
    if (!value)
        return;
    std::lock_guard<std::mutex> lock(_published->mutex);
    const auto it = _published->entries.find(key);
    if (it != _published->entries.end()) {
        it->second.value = std::move(value);
        it->second.told = true;
    }
}

void PublishedKeyStorage::DeleteEverything() {
    Inner()->DeleteEverything();
    std::lock_guard<std::mutex> lock(_published->mutex);
    _published->entries.clear();
    _published->subscriptions.clear();
}

}  // namespace Storage
