#pragma once

// Fetches one file into the local media cache. The file keeper holds one and asks it for every
// file it does not have; a downloader may leave files of its own beside a destination while a
// download is unfinished, which the keeper must neither index nor delete.

#include <string>

class IFileDownloader {
public:
    virtual ~IFileDownloader() = default;
    // Whether downloads are possible now.
    virtual bool CanDownload() const = 0;
    // Fetches `source` into the local file `destination`; true when it is there complete.
    virtual bool Download(const std::wstring& source, const std::wstring& destination) const = 0;
    // True for the downloader's own auxiliary files.
    virtual bool IsServiceFile(const std::wstring& path) const = 0;
};
