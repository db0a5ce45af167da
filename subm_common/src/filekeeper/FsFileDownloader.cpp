#include <filesystem>
#include <sstream>
#include <system_error>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "filekeeper/FileKeeperImpl.h"
#include "fs/FileSystem.h"
#include "fs/path_helpers.h"

FsFileDownloader::FsFileDownloader() {
    Environment env;
    _log = env->DebugLog();
}

bool FsFileDownloader::Download(const std::wstring& source, const std::wstring& destination) const {
    // The copy grows under a name of its own and takes the destination's name only when it is
    // complete and on disk: a kill in the middle leaves no partial file under the real name.
    const std::wstring temporary = destination + L".tmp";
    const auto dropTemporary = [&] {
        std::error_code ec;
        std::filesystem::remove(fs::ToFsPath(temporary), ec);
    };
    std::wostringstream copyLog;
    if (!fs::fsys->CpyFileWithLog(source.c_str(), temporary.c_str(), false, &copyLog)) {
        if (_log)
            _log->LogRecord(copyLog.str());
        dropTemporary();
        return false;
    }
    bool flushed = false;
    if (fs::IFile* file = fs::fsys->OpenFile(temporary.c_str(), fs::kOpenReadWrite | fs::kOpenExistingOnly, 0)) {
        flushed = file->Flush();
        file->Close();
        delete file;
    }
    const uint32_t attributes = fs::fsys->GetFileAttribs(temporary.c_str());
    if (attributes != fs::kInvalidAttribs && (attributes & 0200) == 0)
        fs::fsys->SetFileAttribs(temporary.c_str(), attributes | 0200);
    if (!flushed || !fs::fsys->MovFile(temporary.c_str(), destination.c_str(), 0)) {
        if (_log)
            _log->LogRecord(L"Can`t put the copy in place: '" + destination + L"' Error code: " +
                            std::to_wstring(fs::fsys->GetLastError()));
        dropTemporary();
        return false;
    }
    return true;
}

std::shared_ptr<IFileDownloader> CreateFsFileDownloader() {
    return std::make_shared<FsFileDownloader>();
}
