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

#include "storage/ForwardingKeyStorage.h"

namespace Storage {

class PublishedKeyStorage final : public ForwardingKeyStorage {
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

    // A followed key's published copy; any other key from the wrapped storage.
    std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const override;
    // Nobody is told of this write, the published copy included: it is taken here.
    void SetAnyTypeValueWithoutNotification(const std::wstring& key, std::shared_ptr<const ValueBase> value) override;
    // The subscriptions went with everything else: the keys are followed no more.
    void DeleteEverything() override;

private:
    struct Published;

    std::shared_ptr<Published> _published;
};

}  // namespace Storage
