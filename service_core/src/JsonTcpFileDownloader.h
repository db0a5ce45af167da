#pragma once

// Copies files from the database service to local paths, in ranges, over the double-server
// client. The bytes go into "<destination>.tmp", which is flushed and moved into place when
// complete; "<destination>.json" remembers the total size the service reported, so an
// interrupted download resumes where the temporary file ends as long as the size is unchanged.
//
// Sizes and offsets are 64-bit throughout: files of 2 GiB and more download. Every failure is one
// record of the process debug log and a false result; the temporary and state files are kept
// for the next call.

#include <memory>
#include <mutex>
#include <string>

#include "filekeeper/IFileDownloader.h"

class IDebugLog;

namespace MelvarDbServiceCommon {
class IDoubleServerDbClient;
}

namespace Core {

class JsonTcpFileDownloader final : public IFileDownloader {
public:
    static constexpr uint64_t kRangeBytes = 102400;

    explicit JsonTcpFileDownloader(std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client);

    // May be called while downloads run: each download keeps the client it started with.
    void SetClientPtr(std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client);

    bool CanDownload() const override;
    bool Download(const std::wstring& source, const std::wstring& destination) const override;
    // The extension of the last component is exactly "json" or "tmp".
    bool IsServiceFile(const std::wstring& path) const override;

private:
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> _Client() const;
    void _Log(const std::wstring& text) const;

    mutable std::mutex _clientMutex;
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> _client;
    std::shared_ptr<IDebugLog> _log;
};

std::shared_ptr<JsonTcpFileDownloader> CreateJsonTcpFileDownloader(
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client);

// Media files of the "zpa" kind are played from their mixed-down copy beside them.
struct ZpaHelper {
    // The extension of the last component, in lower case, is "zpa".
    static bool IsZpa(const std::wstring& path);
    // Appends ".mix.wav".
    static void ModifyZpaPath(std::wstring& path);
};

}  // namespace Core
