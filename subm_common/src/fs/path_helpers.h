#pragma once
// Path text helpers: separators, parent and last name, splitting and joining, lexical
// normalisation, existence tests, recursive folder creation and the running executable's name.
//
// Paths are plain strings: wide strings (one code point per character) or narrow UTF-8 strings.
// Narrow forms that work through the wide form convert with text::UTF8_UTF16 / UTF16_UTF8.
// Everything here is stateless and may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace fs {

char GetFilePathSlashChar();
wchar_t GetFilePathSlashCharW();

// Code point by code point (byte by byte for narrow), case-sensitive: negative, 0 or positive.
int CompareFileNames(const wchar_t* a, const wchar_t* b);
int CompareFileNames(const char* a, const char* b);

// The path ending in exactly one more separator unless it already ends in one; an empty path
// becomes "/". A trailing NUL character is dropped first.
std::wstring& EnsureTrailingSlash(std::wstring& path);
std::string& EnsureTrailingSlash(std::string& path);
std::wstring EnsureTrailingSlash(std::wstring&& path);
std::string EnsureTrailingSlash(std::string&& path);

// Removes one trailing separator (a// becomes a/, / becomes empty). A trailing NUL character is
// dropped first.
std::wstring& EnsureNoTrailingSlash(std::wstring& path);
std::string& EnsureNoTrailingSlash(std::string& path);
std::wstring EnsureNoTrailingSlash(std::wstring&& path);
std::string EnsureNoTrailingSlash(std::string&& path);

// Text before the last separator, or empty when there is none.
std::wstring GetFileParentPathW(std::wstring_view path);
std::string GetFileParentPath(std::string_view path);

// Last component: /a/b and /a/b/ give b; a path without any separator gives empty.
std::wstring GetLastName(std::wstring_view path);
std::string GetLastName(std::string_view path);

// Pieces between separators, as line reading with the separator as the line end: empty pieces
// stay, a trailing separator adds no piece, an empty path gives no piece.
std::vector<std::string> SplitPath(const std::string& path, char separator);
std::vector<std::wstring> SplitPath(const std::wstring& path, wchar_t separator);

// Lexical normalisation of "." and ".." components, in place; backslashes become "/". Network
// (//server/share/) and drive (C:/) prefixes are protected; separators are not merged.
std::wstring& EnsureNormalizedFilePath(std::wstring& path);
std::string& EnsureNormalizedFilePath(std::string& path);

std::filesystem::path ToFsPath(std::wstring_view path);

// Status read following symbolic links; false whenever the status cannot be read.
bool IsFileSystemPathExists(std::wstring_view path);
bool IsFileSystemPathExists(std::string_view path);
bool IsFileSystemPathIsDirectory(std::wstring_view path);
bool IsFileSystemPathIsDirectory(std::string_view path);

template <class S>
bool exists(const S& path) {
    if constexpr (std::is_convertible_v<const S&, std::string_view>)
        return IsFileSystemPathExists(std::string_view(path));
    else
        return IsFileSystemPathExists(std::wstring_view(path));
}

// Position of the first "/" or backslash, or all ones.
template <class C>
uint64_t FindFirstSlash(std::basic_string_view<C> path) {
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == C('/') || path[i] == C('\\'))
            return i;
    return ~uint64_t(0);
}

// Creates the folder and every missing parent ("/" and backslash both separate). True when the
// folder exists afterwards; a network share (//server/share) is never created.
template <class C>
bool CreateFoldersForPathT(std::basic_string_view<C> path);
bool CreateFoldersForPath(std::string_view path);
bool CreateFoldersForPath(std::wstring_view path);

// Path or name of the running executable (from /proc/self/exe), read anew on every call; empty
// when the link cannot be read. The last argument is not used.
void GetRunningModuleName(std::string& out, bool fullPath, bool keepExtension, uint64_t unused);
std::string GetRunningModuleName(bool fullPath, bool keepExtension, uint64_t unused);
void GetRunningModuleName(std::wstring& out, bool fullPath, bool keepExtension, uint64_t unused);
std::wstring GetRunningModuleNameW(bool fullPath, bool keepExtension, uint64_t unused);

namespace detail {
// The name rules of GetRunningModuleName applied to a given executable path.
std::string ModuleNameFromPath(std::string_view exePath, bool fullPath, bool keepExtension);

template <class C>
void AppendJoinPart(std::basic_string<C>& out, std::basic_string<C> part) {
    out += EnsureTrailingSlash(std::move(part));
}
}  // namespace detail

// Each part made to end in one separator and appended; one trailing separator removed at the
// end. Separators are not merged: a/ and /b give a//b.
template <class C, class... Parts>
std::basic_string<C> JoinPaths(std::basic_string<C> first, const Parts&... parts) {
    std::basic_string<C> out = EnsureTrailingSlash(std::move(first));
    (detail::AppendJoinPart<C>(out, std::basic_string<C>(parts)), ...);
    EnsureNoTrailingSlash(out);
    return out;
}

template <class C, class... Parts>
std::basic_string<C> JoinPaths(const C* first, const Parts&... parts) {
    return JoinPaths(std::basic_string<C>(first ? first : std::basic_string_view<C>()), parts...);
}

}  // namespace fs
