#pragma once

// The installation's token signing key: at least 32 random bytes in a file of the service's own
// account (0600). Made from the system's random source when missing; a file that group or
// others may read, or a shorter key, is refused. The key is never logged.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/ErrInfo.h"

namespace MelvarDbServiceCommon {

constexpr size_t kSigningKeyBytes = 64;
constexpr size_t kSigningKeyMinBytes = 32;

// kSigningKeyBytes fresh bytes from the system's random source.
ErrInfo MakeRandomSigningKey(std::vector<uint8_t>& bytes);

ErrInfo LoadOrCreateSigningKey(const std::string& path, std::shared_ptr<const std::vector<uint8_t>>& key);

}  // namespace MelvarDbServiceCommon
