/*
 * Moves whole files to and from strings, converting between UTF-8 bytes on disk and wide text
 * where the caller uses wide strings. Every read ends in the wide-path ReadWholeFile, which does
 * the file access itself; every write ends in WriteWholeFile, which replaces the old content and
 * flushes. Narrow paths are widened first, and the temporary string lives until the call it is
 * passed to returns.
 */
#include "fs/textfiles.h"

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "fs/FileSystem.h"
#include "fs/binary_files.h"
#include "text/text_conv.h"

namespace fs {

namespace {

std::wstring Wide(const char* path) {
    return path != nullptr ? text::UTF8_UTF16(path) : std::wstring();
}

// Gives texts such as: open error: file "a.txt". The line recorded is this helper's own, so the
// prefix tells which step failed.
ErrInfo TextReadError(int64_t code, const wchar_t* prefix, const wchar_t* path) {
    ErrInfo err("ReadWholeFile", __FILE__, __LINE__);
    std::wstring text(prefix);
    text += L'"';
    if (path != nullptr)
        text += path;
    text += L'"';
    err.ApiError(static_cast<uint32_t>(code), std::move(text));
    return err;
}

}  // namespace

// After a failed open bytes is empty, but after a failed read it has the full size with zeros
// where nothing arrived, so check the result before using it.
ErrInfo ReadWholeFile(const wchar_t* path, std::string& bytes) {
    bytes.clear();
    FsPointer fsHandle;
    IFile* file = fsHandle->OpenFile(path, kOpenRead, 0);
    if (file == nullptr)
        return TextReadError(fsHandle->GetLastError(), L"open error: file ", path);
    uint64_t size = 0;
    if (!file->GetSize(size)) {
        // The error code belongs to the file object and must be fetched before Destroy.
        int64_t code = file->GetLastError();
        Destroy(file);
        return TextReadError(code, L"getsize error: file ", path);
    }
    if (size > 0xFFFFFFFFu) {  // one read counts in 32 bits
        Destroy(file);
        return TextReadError(EFBIG, L"read error: file ", path);
    }
    bytes.clear();
    bytes.resize(size, '\0');
    uint64_t total = 0;
    // A read may return less than asked: with 6 of 10 bytes done, the next one asks for 4 at
    // offset 6.
    while (total < size) {
        uint32_t done = 0;
        if (!file->Read(bytes.data() + total, static_cast<uint32_t>(size - total), done)) {
            int64_t code = file->GetLastError();
            Destroy(file);
            return TextReadError(code, L"read error: file ", path);
        }
        // No progress means the file ended before its reported size; leaving here avoids an
        // endless loop, and the total check below reports it with code 0.
        if (done == 0)
            break;
        total += done;
    }
    Destroy(file);
    if (total != size)
        return TextReadError(0, L"read error: file ", path);
    return ErrInfo("ReadWholeFile", __FILE__, __LINE__);
}

ErrInfo ReadWholeFile(const char* path, std::string& bytes) {
    return ReadWholeFile(Wide(path).c_str(), bytes);
}

ErrInfo ReadStringFromFile(const wchar_t* path, std::string& bytes) {
    return ReadWholeFile(path, bytes);
}

ErrInfo ReadStringFromFile(const char* path, std::string& bytes) {
    return ReadWholeFile(Wide(path).c_str(), bytes);
}

// textOut is replaced even when the read fails.
ErrInfo ReadStringFromFile(const wchar_t* path, std::wstring& textOut) {
    std::string bytes;
    ErrInfo err = ReadWholeFile(path, bytes);
    textOut = text::UTF8_UTF16(bytes);
    return err;
}

ErrInfo ReadStringFromFile(const char* path, std::wstring& textOut) {
    return ReadStringFromFile(Wide(path).c_str(), textOut);
}

// A null text writes an empty file.
ErrInfo WriteStringToFile(const wchar_t* path, const char* textIn) {
    const char* t = textIn != nullptr ? textIn : "";
    return WriteWholeFile(path, t, std::strlen(t));
}

ErrInfo WriteStringToFile(const wchar_t* path, const wchar_t* textIn) {
    std::string bytes = textIn != nullptr ? text::UTF16_UTF8(textIn) : std::string();
    return WriteWholeFile(path, bytes.data(), bytes.size());
}

ErrInfo WriteStringToFile(const wchar_t* path, const std::wstring& textIn) {
    return WriteStringToFile(path, textIn.c_str());
}

// Writes by size, so NUL bytes inside the string reach the file.
ErrInfo WriteStringToFile(const wchar_t* path, const std::string& bytes) {
    return WriteWholeFile(path, bytes.data(), bytes.size());
}

ErrInfo WriteStringToFile(const char* path, const char* textIn) {
    return WriteStringToFile(Wide(path).c_str(), textIn);
}

ErrInfo WriteStringToFile(const char* path, const wchar_t* textIn) {
    return WriteStringToFile(Wide(path).c_str(), textIn);
}

ErrInfo WriteStringToFile(const char* path, const std::wstring& textIn) {
    return WriteStringToFile(Wide(path).c_str(), textIn.c_str());
}

ErrInfo WriteStringToFile(const char* path, const std::string& bytes) {
    return WriteStringToFile(Wide(path).c_str(), bytes);
}

}  // namespace fs
