#pragma once

// A key storage wrapper that runs every operation on the brain queue thread, marshalling it
// there and waiting for it, so that any thread may use the storage. Operation contexts are not
// forwarded: a context reaches the storage only as the operation argument of a write.

#include <memory>

#include "storage/IKeyStorage.h"

namespace Core {
class BaseBrain;
}

namespace Storage {

// The proxy keeps storage alive and holds brain by reference: the brain outlives it.
std::shared_ptr<IKeyStorage> CreateKeyStorageProxy(std::shared_ptr<IKeyStorage> storage, Core::BaseBrain& brain);

}  // namespace Storage
