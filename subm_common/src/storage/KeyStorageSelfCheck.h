#pragma once

// A key storage wrapper that owns the real storage and checks, on every operation, that it is
// called on the thread registered as the storage queue thread (the brain queue thread). A call
// from another thread is reported to the debug log, not refused.

#include <atomic>
#include <memory>
#include <thread>

#include "storage/ForwardingKeyStorage.h"

namespace Storage {

class KeyStorageSelfCheck final : public ForwardingKeyStorage {
public:
    KeyStorageSelfCheck();

    // The thread allowed to use the storage; the empty id switches the check off.
    void SetStorageQueueThreadId(std::thread::id id) noexcept { _storageQueueThreadId.store(id); }
    // Writes an assertion record at level 0 when the caller is not the registered thread.
    void SelfCheck() const;

protected:
    // SelfCheck, then the operation on the storage inside.
    void Forward(Call call) const override;

private:
    std::atomic<std::thread::id> _storageQueueThreadId{};
};

// A new self-check with a new, empty storage inside.
std::shared_ptr<IKeyStorage> CreateKeyStorageSelfCheck();

}  // namespace Storage
