#pragma once
// The file cache as the element model sees it: where a local copy of an element's file is kept.
// The schedule's cache implements it; an element opened for playback asks it for the path.
#include <string>

namespace media {

class IFileKeeper {
public:
    virtual ~IFileKeeper() = default;
    // The path of the valid local copy of the file when the cache holds one, else the original
    // path itself.
    virtual std::wstring GetFilePathByOrigPath(const std::wstring& origPath) = 0;
};

}  // namespace media
