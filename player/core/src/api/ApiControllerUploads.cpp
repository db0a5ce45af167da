// The API controller's upload sessions: each a file of a plain name in a folder named after
// the session under the upload folder, written chunk by chunk under one mutex.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "api/ApiController.h"
#include "fs/path_helpers.h"
#include "random/Random.h"
#include "text/text_conv.h"

namespace VexoPlayer {

namespace api_controller_uploads {

// A name that stays inside its session's folder.
bool IsPlainFileName(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find(L'/') == std::wstring::npos &&
           name.find(L'\\') == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}

}  // namespace api_controller_uploads

std::wstring ApiController::_UploadFilePath(const std::wstring& sessionId, const UploadFileInfo& info) const {
    return fs::JoinPaths(_uploadFolder, sessionId, info.FileName);
}

std::wstring ApiController::CreateFileUploadSession(const std::wstring& fileName, unsigned size) {
    if (!api_controller_uploads::IsPlainFileName(fileName))
        return std::wstring();
    {
        std::lock_guard<std::mutex> lock(_uploadMutex);
        if (_uploads.size() >= kMaxUploadSessions) {
            _Log(L"Upload session refused: " + std::to_wstring(kMaxUploadSessions) + L" sessions are open");
            return std::wstring();
        }
    }
    Random::UUIDdata uuid;
    uuid.Generate();
    wchar_t buffer[Random::UUIDdata::GetFormattedGuidSize() + 1];
    uuid.FormatGUID(buffer);
    const std::wstring id(buffer);
    // One level only: the upload folder itself must exist. Raises the file system's error.
    const std::filesystem::path folder(text::UTF16_UTF8(fs::JoinPaths(_uploadFolder, id)));
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        std::filesystem::create_directory(folder);
    std::lock_guard<std::mutex> lock(_uploadMutex);
    if (_uploads.size() >= kMaxUploadSessions)
        return std::wstring();
    _uploads[id] = UploadFileInfo{fileName, size, 0};
    return id;
}

bool ApiController::DeleteFileUploadSession(const std::wstring& sessionId) {
    std::lock_guard<std::mutex> lock(_uploadMutex);
    const auto found = _uploads.find(sessionId);
    if (found == _uploads.end())
        return false;
    // A missing file is no error; any other failure is raised with the path.
    std::filesystem::remove(std::filesystem::path(text::UTF16_UTF8(_UploadFilePath(sessionId, found->second))));
    _uploads.erase(found);
    return true;
}

bool ApiController::_AppendChunk(const std::wstring& sessionId, UploadFileInfo& info, const char* bytes,
                                 size_t count) {
    if (count > info.Size || info.Received > info.Size - count) {
        _Log(L"Upload chunk refused: it passes the announced size " + std::to_wstring(info.Size) + L" of " + sessionId);
        return false;
    }
    const std::wstring path = _UploadFilePath(sessionId, info);
    std::FILE* file = std::fopen(text::UTF16_UTF8(path).c_str(), "ab");
    if (file == nullptr) {
        _Log(L"Can`t open file for write: " + path);
        return false;
    }
    const bool written = (count == 0 || std::fwrite(bytes, 1, count, file) == count) && std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        // The file may hold part of the chunk now: later chunks would land at the wrong offset.
        std::error_code ec;
        std::filesystem::resize_file(std::filesystem::path(text::UTF16_UTF8(path)), info.Received, ec);
        _Log(L"Can`t write uploaded bytes: " + path);
        return false;
    }
    info.Received += count;
    return true;
}

bool ApiController::SaveUploadedBytes(const std::wstring& sessionId, const char* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(_uploadMutex);
    const auto found = _uploads.find(sessionId);
    return found != _uploads.end() && _AppendChunk(sessionId, found->second, bytes, count);
}

bool ApiController::SaveUploadedBytes(const std::wstring& sessionId, uint64_t start, uint64_t total,
                                      const char* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(_uploadMutex);
    const auto found = _uploads.find(sessionId);
    if (found == _uploads.end())
        return false;
    UploadFileInfo& info = found->second;
    // A repeated, skipped or interleaved chunk, or another file's range, would corrupt the file.
    if (start != info.Received || total != info.Size) {
        _Log(L"Upload chunk refused: range " + std::to_wstring(start) + L"/" + std::to_wstring(total) + L" after " +
             std::to_wstring(info.Received) + L" of " + std::to_wstring(info.Size) + L" bytes of " + sessionId);
        return false;
    }
    return _AppendChunk(sessionId, info, bytes, count);
}

}  // namespace VexoPlayer
