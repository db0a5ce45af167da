#pragma once

// Paths of the operating system's own files (under /etc and the like). On the appliance they are
// used as they stand; whole-service tests set KARBIS_SYSTEM_ROOT to a folder of their own, which
// then prefixes every such path, so that no test reads or writes the machine's real files.

#include <string>

namespace Core {

// KARBIS_SYSTEM_ROOT (empty when unset) followed by the absolute path.
std::string SystemPath(const char* absolutePath);

}  // namespace Core
