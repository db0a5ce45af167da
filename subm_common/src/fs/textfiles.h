#pragma once
// Whole files as byte strings and as text. Text is stored as UTF-8 exactly as given: no
// byte-order mark is written or removed and line ends are not changed. Narrow paths are UTF-8.

#include <string>

#include "errors/ErrInfo.h"

namespace fs {

// The whole file as bytes. On failure the string is empty (the file could not be opened) or has
// the file's size and holds what was read.
ErrInfo ReadWholeFile(const wchar_t* path, std::string& bytes);
ErrInfo ReadWholeFile(const char* path, std::string& bytes);
ErrInfo ReadStringFromFile(const wchar_t* path, std::string& bytes);
ErrInfo ReadStringFromFile(const char* path, std::string& bytes);
// The whole file converted from UTF-8 (a byte-order mark stays as U+FEFF); the conversion of
// what was read is stored whether or not the read succeeded.
ErrInfo ReadStringFromFile(const wchar_t* path, std::wstring& text);
ErrInfo ReadStringFromFile(const char* path, std::wstring& text);

// Replace the file's content (see WriteWholeFile): a NUL-terminated narrow text up to its NUL;
// a wide text or wide string as UTF-8 up to its first NUL character; a byte string with all its
// bytes, NUL bytes included.
ErrInfo WriteStringToFile(const wchar_t* path, const char* text);
ErrInfo WriteStringToFile(const wchar_t* path, const wchar_t* text);
ErrInfo WriteStringToFile(const wchar_t* path, const std::wstring& text);
ErrInfo WriteStringToFile(const wchar_t* path, const std::string& bytes);
ErrInfo WriteStringToFile(const char* path, const char* text);
ErrInfo WriteStringToFile(const char* path, const wchar_t* text);
ErrInfo WriteStringToFile(const char* path, const std::wstring& text);
ErrInfo WriteStringToFile(const char* path, const std::string& bytes);

}  // namespace fs
