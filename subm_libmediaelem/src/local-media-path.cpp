/*
 * Judges a file name by its text alone, without touching the file system.
 */
#include "local-media-path.h"

#include "_libmediaelem-init.h"

namespace media::impl {

namespace {

const LibraryInitTerm local_media_path_library_holder;

bool LocalPathIsSchemeChar(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'+' ||
           c == L'-' || c == L'.';
}

}  // namespace

bool IsLocalMediaPath(std::wstring_view path) {
    // Needs its own test, because the comma would end the scan below before a colon.
    if (path.substr(0, 8) == L"subfile,")
        return false;
    size_t n = 0;
    while (n < path.size() && LocalPathIsSchemeChar(path[n]))
        ++n;
    // "dir/a:b.wav" passes, since the scan stops at the slash.
    return !(n > 0 && n < path.size() && path[n] == L':');
}

}  // namespace media::impl
