/*
 * Edits and inspects paths as text, and asks the operating system about them for tests, folder
 * creation and the running executable's name. Wide and narrow overloads share one body: slash
 * handling and splitting use templates, while parent, last name and normalisation work on wide
 * text, to which the narrow forms convert and back. Folder creation runs on narrow text instead.
 * Parent and last name split at "/" alone, whereas normalisation and folder creation also accept a
 * backslash.
 */
#include "fs/path_helpers.h"

#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <system_error>

#include "text/text_conv.h"

namespace fs {

namespace {

constexpr char kSlash = '/';

// A path holding just a NUL becomes empty and stays so, unlike an empty one, which becomes "/".
template <class S>
S& EnsureTrailingSlashT(S& path) {
    using C = typename S::value_type;
    if (path.empty()) {
        path.push_back(C(kSlash));
        return path;
    }
    if (path.back() == C(0)) {
        path.pop_back();
        if (path.empty())
            return path;
    }
    if (path.back() != C(kSlash))
        path.push_back(C(kSlash));
    return path;
}

template <class S>
S& EnsureNoTrailingSlashT(S& path) {
    using C = typename S::value_type;
    if (path.empty())
        return path;
    if (path.back() == C(0)) {
        path.pop_back();
        // back() needs a non-empty string, so emptiness is tested again once the NUL is gone.
        if (path.empty())
            return path;
    }
    if (path.back() == C(kSlash))
        path.pop_back();
    return path;
}

// For "a//b/" this gives "a", "" and "b": after the last separator pos is 5, the size, so the loop
// ends without another piece.
template <class C>
std::vector<std::basic_string<C>> SplitPathT(const std::basic_string<C>& path, C separator) {
    std::vector<std::basic_string<C>> out;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find(separator, pos);
        if (end == std::basic_string<C>::npos) {
            out.emplace_back(path.substr(pos));
            break;
        }
        out.emplace_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Kind of path found by the prefix scan of the normalisation.
enum class PathKind { relative, absolute, other };

// The error_code overload reports a failure through ec instead of throwing, so an unreadable path
// counts as no directory.
bool IsDirectoryNarrow(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

bool IsSep(char c) {
    return c == '/' || c == '\\';
}

// Recurses towards the root until it meets a folder that exists, then creates the missing ones on
// the way back. For "a/b/c" with only "a" present, the call for "a" returns true at the directory
// test, then "a/b" and "a/b/c" are made. Folders already made stay when a later step fails.
bool CreateFoldersNarrow(std::string path) {
    if (path.empty())
        return false;
    // With a trailing separator left on, the parent would be the same folder again. A path of
    // separators alone ends up empty and returns false.
    while (!path.empty() && IsSep(path.back()))
        path.pop_back();
    if (path.empty())
        return false;
    // Tested before the share rules below, so a share that already exists as a directory still
    // gives true.
    if (IsDirectoryNarrow(path))
        return true;

    size_t last = path.find_last_of("/\\");
    // A bare name has no separator, and "/a" has its last one at 0: neither has a parent to
    // create.
    if (last != std::string::npos && last > 0) {
        if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
            // //server/share is never created: only folders below a share are.
            if (last <= 2)
                return false;
            // In "//server/share" the first separator after the prefix and the last one are both
            // at 8, so the path is the share itself; in "//server/share/x" the last is at 14.
            size_t afterServer = path.find_first_of("/\\", 2);
            if (afterServer == last)
                return false;
        }
        if (!CreateFoldersNarrow(path.substr(0, last)))
            return false;
    }
    std::error_code ec;
    if (std::filesystem::create_directory(std::filesystem::path(path), ec))
        return true;
    // Someone else may have made it between our test and our attempt; that is success too.
    return IsDirectoryNarrow(path);
}

}  // namespace

char GetFilePathSlashChar() {
    return kSlash;
}
wchar_t GetFilePathSlashCharW() {
    return L'/';
}

int CompareFileNames(const wchar_t* a, const wchar_t* b) {
    return std::wcscmp(a, b);
}
int CompareFileNames(const char* a, const char* b) {
    return std::strcmp(a, b);
}

std::wstring& EnsureTrailingSlash(std::wstring& path) {
    return EnsureTrailingSlashT(path);
}
std::string& EnsureTrailingSlash(std::string& path) {
    return EnsureTrailingSlashT(path);
}
// A named rvalue reference is an lvalue, so std::move lets the returned string take over the
// buffer instead of copying it.
std::wstring EnsureTrailingSlash(std::wstring&& path) {
    EnsureTrailingSlashT(path);
    return std::move(path);
}
std::string EnsureTrailingSlash(std::string&& path) {
    EnsureTrailingSlashT(path);
    return std::move(path);
}

std::wstring& EnsureNoTrailingSlash(std::wstring& path) {
    return EnsureNoTrailingSlashT(path);
}
std::string& EnsureNoTrailingSlash(std::string& path) {
    return EnsureNoTrailingSlashT(path);
}
std::wstring EnsureNoTrailingSlash(std::wstring&& path) {
    EnsureNoTrailingSlashT(path);
    return std::move(path);
}
std::string EnsureNoTrailingSlash(std::string&& path) {
    EnsureNoTrailingSlashT(path);
    return std::move(path);
}

// A trailing separator counts like any other: "a/b/" gives "a/b", and "/a" gives an empty string.
std::wstring GetFileParentPathW(std::wstring_view path) {
    size_t pos = path.rfind(L'/');
    if (pos == std::wstring_view::npos)
        return std::wstring();
    return std::wstring(path.substr(0, pos));
}

std::string GetFileParentPath(std::string_view path) {
    return text::UTF16_UTF8(GetFileParentPathW(text::UTF8_UTF16(path)));
}

std::wstring GetLastName(std::wstring_view path) {
    if (path.empty())
        return std::wstring();
    size_t last = path.rfind(L'/');
    if (last == std::wstring_view::npos)
        return std::wstring();
    if (last + 1 < path.size())
        return std::wstring(path.substr(last + 1));
    // Ends in a separator: the component between the one before it and it.
    if (last == 0)
        return std::wstring();
    // For "/a/b/" last is 4 and before is 2, so the name is the 4 - 2 - 1 = 1 character at 3, "b".
    size_t before = path.rfind(L'/', last - 1);
    if (before == std::wstring_view::npos)
        return std::wstring();
    return std::wstring(path.substr(before + 1, last - before - 1));
}

std::string GetLastName(std::string_view path) {
    return text::UTF16_UTF8(GetLastName(text::UTF8_UTF16(path)));
}

std::vector<std::string> SplitPath(const std::string& path, char separator) {
    return SplitPathT(path, separator);
}

std::vector<std::wstring> SplitPath(const std::wstring& path, wchar_t separator) {
    return SplitPathT(path, separator);
}

// Walks the components from left to right, editing p in place; kept is a stack of starts that a
// later ".." can cancel. In "a/b/../c" it holds 0 and 2 when ".." is met at 4: 2 is popped, five
// characters from 1 are erased, and the walk resumes at 2 in "a/c". A ".." with nothing to cancel
// stays, as in "../a".
std::wstring& EnsureNormalizedFilePath(std::wstring& p) {
    for (wchar_t& c : p)
        if (c == L'\\')
            c = L'/';
    const size_t len = p.size();
    if (len == 0)
        return p;

    PathKind kind = PathKind::relative;
    size_t prefix = 0;
    // Short paths are settled apart because the later branches read p[2].
    if (len <= 2) {
        if (p == L"/" || (len == 2 && p[1] == L':'))
            return p;
        if (len == 2 && p[0] == L'/') {
            kind = PathKind::absolute;
            prefix = 1;
        }
    } else if (p[0] == L'/' && p[1] == L'/') {
        // Components are walked only after "//server/share/", so ".." cannot remove the server or
        // the share.
        size_t afterServer = p.find(L'/', 2);
        if (afterServer == std::wstring::npos)
            return p;
        size_t afterShare = p.find(L'/', afterServer + 1);
        if (afterShare == std::wstring::npos || afterShare + 1 >= len)
            return p;
        kind = PathKind::other;
        prefix = afterShare + 1;
    } else if (p[0] == L'/') {
        kind = PathKind::absolute;
        prefix = 1;
    } else if (p[1] == L':') {
        kind = PathKind::other;
        // The walk starts at 3 for "C:/a" and at 2 for "C:a".
        prefix = p[2] == L'/' ? 3 : 2;
        if (prefix >= len)
            return p;
    }

    std::vector<size_t> kept;  // start positions of the components kept so far
    size_t pos = prefix;
    while (pos < p.size()) {
        size_t end = p.find(L'/', pos);
        if (end == std::wstring::npos)
            end = p.size();
        const size_t compLen = end - pos;
        if (compLen == 1 && p[pos] == L'.') {
            if (pos > 0 && p[pos - 1] == L'/')
                p.erase(pos - 1, 2);
            else
                p.erase(pos, 1);
            // The text after the dot now starts where the dot's separator was; the separator that
            // followed the dot (if any) precedes pos again, so the walk goes on at pos.
            if (pos > p.size())
                pos = p.size();
            continue;
        }
        if (compLen == 2 && p[pos] == L'.' && p[pos + 1] == L'.') {
            if (kept.empty()) {
                pos = end + 1;
                continue;
            }
            size_t start = kept.back();
            kept.pop_back();
            // The separator before the cancelled component goes too, as the one after ".." takes
            // its place. At the start there is none: "a/../b" becomes "/b", and the last step
            // drops that "/".
            size_t from = (start > 0 && p[start - 1] == L'/') ? start - 1 : start;
            p.erase(from, end - from);
            pos = start;
            continue;
        }
        // Empty components are kept as well, so the ".." in "a//.." cancels the empty one and
        // leaves "a".
        kept.push_back(pos);
        pos = end + 1;
    }

    // "/a/.." loses its leading "/" with the component, and the root has to be put back.
    if (kind == PathKind::absolute && p.empty())
        p = L"/";
    else if (kind == PathKind::relative && !p.empty() && p[0] == L'/')
        p.erase(0, 1);
    return p;
}

std::string& EnsureNormalizedFilePath(std::string& path) {
    std::wstring w = text::UTF8_UTF16(path);
    EnsureNormalizedFilePath(w);
    path = text::UTF16_UTF8(w);
    return path;
}

std::filesystem::path ToFsPath(std::wstring_view path) {
    return std::filesystem::path(text::UTF16_UTF8(path));
}

bool IsFileSystemPathExists(std::wstring_view path) {
    std::error_code ec;
    return std::filesystem::exists(ToFsPath(path), ec);
}

bool IsFileSystemPathExists(std::string_view path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(path), ec);
}

bool IsFileSystemPathIsDirectory(std::wstring_view path) {
    std::error_code ec;
    return std::filesystem::is_directory(ToFsPath(path), ec);
}

bool IsFileSystemPathIsDirectory(std::string_view path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

template <>
bool CreateFoldersForPathT<char>(std::string_view path) {
    return CreateFoldersNarrow(std::string(path));
}

template <>
bool CreateFoldersForPathT<wchar_t>(std::wstring_view path) {
    return CreateFoldersNarrow(text::UTF16_UTF8(path));
}

bool CreateFoldersForPath(std::string_view path) {
    return CreateFoldersForPathT<char>(path);
}
bool CreateFoldersForPath(std::wstring_view path) {
    return CreateFoldersForPathT<wchar_t>(path);
}

namespace detail {

// A dot starts an extension only in the last component: in "/opt/app.d/tool" it is at 8, before
// the slash at 10, so nothing is cut. "/opt/tool.bin" with both flags false has end 9 and gives
// the 9 - 4 - 1 = 4 characters from 5, "tool".
std::string ModuleNameFromPath(std::string_view exe, bool fullPath, bool keepExtension) {
    size_t dot = exe.rfind('.');
    size_t slash = exe.rfind('/');
    size_t end = exe.size();
    if (dot != std::string_view::npos && !keepExtension && (slash == std::string_view::npos || slash < dot))
        end = dot;
    if (fullPath || slash == std::string_view::npos) {
        std::string out(exe.substr(0, end));
        if (fullPath)
            EnsureNormalizedFilePath(out);
        return out;
    }
    return std::string(exe.substr(slash + 1, end - slash - 1));
}

}  // namespace detail

void GetRunningModuleName(std::string& out, bool fullPath, bool keepExtension, uint64_t) {
    out.clear();
    char buf[4096];
    // readlink adds no terminating NUL, so n alone bounds the text.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
    if (n <= 0)
        return;
    out = detail::ModuleNameFromPath(std::string_view(buf, size_t(n)), fullPath, keepExtension);
}

std::string GetRunningModuleName(bool fullPath, bool keepExtension, uint64_t unused) {
    std::string out;
    GetRunningModuleName(out, fullPath, keepExtension, unused);
    return out;
}

void GetRunningModuleName(std::wstring& out, bool fullPath, bool keepExtension, uint64_t unused) {
    out = text::UTF8_UTF16(GetRunningModuleName(fullPath, keepExtension, unused));
}

std::wstring GetRunningModuleNameW(bool fullPath, bool keepExtension, uint64_t unused) {
    std::wstring out;
    GetRunningModuleName(out, fullPath, keepExtension, unused);
    return out;
}

}  // namespace fs
