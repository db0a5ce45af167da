/*
 * Builds a system path by plain concatenation: no separator is added or dropped.
 */
#include "SystemRoot.h"

#include <cstdlib>

namespace Core {

std::string SystemPath(const char* absolutePath) {
    std::string path;
    if (const char* root = std::getenv("KARBIS_SYSTEM_ROOT"))
        path = root;
    path += absolutePath;
    return path;
}

}  // namespace Core
