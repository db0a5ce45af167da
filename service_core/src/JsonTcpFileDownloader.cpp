/*
 * Fetches a file range by range into a temporary file and renames it to the destination once it is
 * whole. A small JSON state file beside it holds the expected size; that size and the length of
 * the temporary file together decide where a later call goes on. Each round asks the client for
 * the next range, checks the size it reports, appends the bytes and moves the position. The order
 * of flush, rename and clean-up at the end matters. The client pointer is the one member that may
 * change during downloads, so it is read and replaced under a mutex.
 */
#include "JsonTcpFileDownloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "DbClient/IDoubleServerDbClient.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "json/json_exception.h"
#include "json/json_value.h"
#include "text/text_conv.h"

namespace Core {

namespace file_downloader_detail {

namespace stdfs = std::filesystem;

// The extension of the path's last component (after its last dot), or nothing without a dot.
std::wstring_view LastExtension(std::wstring_view path) {
    // The slash is looked for first so that a dot in a folder name does not count: "/a.b/song"
    // gives nothing, "/a.b/song.tar.gz" gives "gz". The result points into the caller's text and
    // must not outlive it.
    const size_t slash = path.find_last_of(L'/');
    const std::wstring_view name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of(L'.');
    return dot == std::wstring_view::npos ? std::wstring_view() : name.substr(dot + 1);
}

std::wstring ErrnoText() { return std::to_wstring(errno); }

// False when the file cannot be opened or a read fails. Reaching the size limit is no failure: the
// text comes back cut there with true.
bool ReadWholeFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    content.clear();
    char buffer[4096];
    bool ok = true;
    // A state file is a few bytes; anything large is no state file of ours.
    while (content.size() < 65536) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Repeats after partial writes and signals. True does not mean complete: a write that takes 0
// bytes ends the loop, so callers have to compare `written` with the size.
bool WriteAll(int fd, const uint8_t* data, size_t size, size_t& written) {
    written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        written += static_cast<size_t>(n);
    }
    return true;
}

// The state file's text: {"FileSize": <total>}.
bool WriteStateFile(const std::string& path, uint64_t total) {
    JSON::Value state;
    state[L"FileSize"] = static_cast<unsigned long>(total);
    const std::string text = state.GetStringUtf8();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t written = 0;
    const bool ok = WriteAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), written) &&
                    written == text.size();
    // close stands on the left so that it runs even after a failed write; an error it reports also
    // makes the result false.
    return ::close(fd) == 0 && ok;
}

// Makes a rename inside the folder durable. This is best effort: a folder that cannot be opened or
// flushed is passed over silently.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace file_downloader_detail

using namespace file_downloader_detail;

JsonTcpFileDownloader::JsonTcpFileDownloader(std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client)
    : _client(std::move(client)) {
    Environment env;
    _log = env->DebugLog();
}

std::shared_ptr<JsonTcpFileDownloader> CreateJsonTcpFileDownloader(
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client) {
    return std::make_shared<JsonTcpFileDownloader>(std::move(client));
}

void JsonTcpFileDownloader::SetClientPtr(std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client) {
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> old;
    {
        std::lock_guard<std::mutex> lock(_clientMutex);
        old = std::move(_client);
        _client = std::move(client);
    }
    // The old client, if this was its last holder, goes outside the lock.
}

// Hands out a copy, so the lock is not held during transfers and a download's client stays alive
// even when SetClientPtr replaces it meanwhile.
std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> JsonTcpFileDownloader::_Client() const {
    std::lock_guard<std::mutex> lock(_clientMutex);
    return _client;
}

bool JsonTcpFileDownloader::CanDownload() const { return _Client() != nullptr; }

// These are the endings Download gives its own side files. The match is case-sensitive, so
// "a.JSON" is not one of them.
bool JsonTcpFileDownloader::IsServiceFile(const std::wstring& path) const {
    const std::wstring_view ext = LastExtension(path);
    return ext == L"json" || ext == L"tmp";
}

void JsonTcpFileDownloader::_Log(const std::wstring& text) const {
    if (_log)
        _log->LogRecord(text);
}

bool JsonTcpFileDownloader::Download(const std::wstring& source, const std::wstring& destination) const {
    const std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client = _Client();
    if (!client) {
        _Log(L"Client is empty. Can`t download file: " + source);
        return false;
    }

    const std::string dest = text::UTF16_UTF8(destination);
    const std::string tmpPath = dest + ".tmp";
    const std::string statePath = dest + ".json";
    const stdfs::path folder = stdfs::path(dest).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        if (!stdfs::is_directory(folder, ec)) {
            stdfs::create_directories(folder, ec);
            if (ec || !stdfs::is_directory(folder)) {
                // No error was reported, yet there is still no directory: set a code so that the
                // record does not give success as the reason.
                if (!ec)
                    ec = std::make_error_code(std::errc::not_a_directory);
                _Log(L"Can`t create directory: " + text::UTF8_UTF16(folder.string()) + L". Message:" +
                     text::UTF8_UTF16(ec.message()));
                return false;
            }
        }
    }

    // 0 means the size is not known. It stays so when the state file is missing, empty or cannot
    // be parsed.
    uint64_t total = 0;
    std::string stateText;
    if (ReadWholeFile(statePath, stateText) && !stateText.empty()) {
        try {
            JSON::Value state;
            // A parse that ends without a complete value is thrown as well, so both kinds of bad
            // state take the one path below.
            if (!JSON::Value::Parse(std::string_view(stateText), state))
                throw JSON::Exception("incomplete state");
            total = state.TryGet(L"FileSize", 0ul);
        } catch (const JSON::Exception&) {
            _Log(L"Can`t parse json file: " + text::UTF8_UTF16(statePath));
            total = 0;
        }
    }

    // Opened without O_TRUNC, because the bytes already there are what a resumed download builds
    // on.
    const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        _Log(L"Can`t open temp file for write: " + text::UTF8_UTF16(tmpPath) + L". Last error: " + ErrnoText());
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{fd};

    // Finds the resume position and also leaves the descriptor at the end, where the next write
    // belongs.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    uint64_t position = end > 0 ? static_cast<uint64_t>(end) : 0;
    auto emptyTemporary = [&] {
        // ftruncate does not move the file offset; without the seek the next write would leave a
        // gap of zeros at the front.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
            return false;
        position = 0;
        return true;
    };
    // Leftover bytes count only against a known size. With 204800 bytes and a total of 250000 the
    // download resumes at 204800; with total 0 the same bytes are dropped and it starts from 0.
    if (position > total && !emptyTemporary()) {
        _Log(L"Can`t write data to temp file: " + text::UTF8_UTF16(tmpPath) + L". Last error: " + ErrnoText());
        return false;
    }

    while (true) {
        const bool totalKnown = total != 0;
        if (totalKnown && position >= total)
            break;
        // For a total of 250000 the ranges are 102400, 102400 and 45200 bytes. The first request
        // of a new download asks for a full range, as the size is learnt from its answer.
        uint64_t length = totalKnown ? std::min<uint64_t>(total - position, kRangeBytes) : kRangeBytes;
        uint64_t reported = 0;
        ResultOrErr<std::vector<uint8_t>> range = client->DownloadFile(source, position, length, reported);
        if (!range.IsOk()) {
            _Log(L"Failed to download file(1): " + source + L" (" + range.GetErrorTextShort() + L")");
            range.Silent();
            return false;
        }
        const std::vector<uint8_t>& bytes = range.Result;
        // Either case would keep the loop from ending: no bytes leave the position where it is,
        // and a reported size of 0 leaves the total unknown.
        if (bytes.empty() || reported == 0) {
            _Log(L"Failed to download file(2): " + source);
            return false;
        }
        if (totalKnown && reported != total) {
            // The file changed on the service: start again from its beginning.
            if (!emptyTemporary()) {
                _Log(L"Can`t write data to temp file: " + text::UTF8_UTF16(tmpPath) + L". Last error: " +
                     ErrnoText());
                return false;
            }
            // The range just received is dropped too. With the total unknown again, the next round
            // writes a new state file.
            total = 0;
            continue;
        }
        // Written before the first bytes, so that an interrupted temporary file has a size to
        // resume against. A failure here is only logged: it costs the resume, not the download.
        if (!totalKnown && !WriteStateFile(statePath, reported))
            _Log(L"Can`t write data to temp file: " + text::UTF8_UTF16(statePath) + L". Last error: " + ErrnoText());
        size_t written = 0;
        if (!WriteAll(fd, bytes.data(), bytes.size(), written)) {
            _Log(L"Can`t write data to temp file: " + text::UTF8_UTF16(tmpPath) + L". Last error: " + ErrnoText());
            return false;
        }
        if (written != bytes.size())
            _Log(L"Written bytes mismatch");
        // Counts what reached the file, not what was received, so after a short write the next
        // range begins exactly at the gap.
        position += written;
        total = reported;
    }

    // On disk before it takes the destination's name: a power cut must never leave a short
    // file under the name the cache takes for complete.
    if (::fsync(fd) != 0) {
        _Log(L"Can`t write data to temp file: " + text::UTF8_UTF16(tmpPath) + L". Last error: " + ErrnoText());
        return false;
    }
    ::close(fd);
    // The descriptor is closed already; closing it again on return could hit a file another thread
    // has opened under the same number.
    closer.fd = -1;
    if (::rename(tmpPath.c_str(), dest.c_str()) != 0) {
        _Log(L"Can`t copy temp file: " + text::UTF8_UTF16(tmpPath) + L". Last error: " + ErrnoText());
        return false;
    }
    // The rename is flushed before the state file goes.
    SyncFolder(folder.empty() ? std::string(".") : folder.string());
    // The rename has normally taken the temporary file away, so ENOENT is expected. A file that
    // cannot be deleted does not fail the download, since the destination is complete.
    for (const std::string& path : {tmpPath, statePath}) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            _Log(L"Can`t delete file: " + text::UTF8_UTF16(path) + L". Last error: " + ErrnoText());
    }
    return true;
}

bool ZpaHelper::IsZpa(const std::wstring& path) {
    // A lower-case copy is compared, so "song.ZPA" matches as well.
    std::wstring ext(LastExtension(path));
    text::TransformToLower(ext);
    return ext == L"zpa";
}

// "a.zpa" becomes "a.zpa.mix.wav", which IsZpa no longer accepts.
void ZpaHelper::ModifyZpaPath(std::wstring& path) { path += L".mix.wav"; }

}  // namespace Core
