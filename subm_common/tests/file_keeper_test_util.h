#pragma once

// Test support for the file keeper: a clock the test moves, a downloader over the real
// file-system downloader that a test can hold back and count, and reading the index file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "filekeeper/FileKeeper.h"
#include "fs/path_helpers.h"
#include "fs/textfiles.h"
#include "json/json_value.h"
#include "time/DateTime.h"

namespace file_keeper_test_util {

struct TestClock {
    std::atomic<int64_t> now{static_cast<int64_t>(DateTime::Now().UtcTimeT())};
    FileKeeperUtcClock Clock() {
        return [this] { return now.load(); };
    }
};

// The real file-system downloader behind a switch and a counter.
class GatedDownloader : public IFileDownloader {
public:
    std::atomic<bool> enabled{true};
    mutable std::atomic<int> downloads{0};

    bool CanDownload() const override { return enabled; }
    bool Download(const std::wstring& source, const std::wstring& destination) const override {
        ++downloads;
        return _fs->Download(source, destination);
    }
    bool IsServiceFile(const std::wstring& path) const override { return _fs->IsServiceFile(path); }

private:
    std::shared_ptr<IFileDownloader> _fs = CreateFsFileDownloader();
};

// The index file as JSON; undefined when it is missing or no JSON.
inline JSON::Value ReadDescription(const std::wstring& folder) {
    JSON::Value json;
    std::string bytes;
    const std::wstring path = fs::JoinPaths(folder, std::wstring(L"description_keeper.json"));
    if (!fs::IsFileSystemPathExists(path) || !fs::ReadWholeFile(path.c_str(), bytes).IsOk())
        return json;
    try {
        if (!JSON::Value::Parse(std::string_view(bytes), json))
            json.Clear();
    } catch (const std::exception&) {
        json.Clear();
    }
    return json;
}

// The index item of an original path (as stored), or null.
inline const JSON::Value* FindItem(const JSON::Value& description, const std::wstring& orig) {
    if (description.Type() != JSON::ObjectType_Object)
        return nullptr;
    const JSON::Value* items = description.Find(L"KeeperDescriptions");
    if (items == nullptr || items->Type() != JSON::ObjectType_Array)
        return nullptr;
    for (size_t i = 0; i < items->ArraySize(); ++i) {
        const JSON::Value& item = (*items)[static_cast<unsigned long>(i)];
        if (item.TryGet<std::wstring>(L"OrigFileName", std::wstring()) == orig)
            return &item;
    }
    return nullptr;
}

// A copy of the index item of an original path; undefined when there is none.
inline JSON::Value ItemOf(const std::wstring& folder, const std::wstring& orig) {
    const JSON::Value description = ReadDescription(folder);
    const JSON::Value* item = FindItem(description, orig);
    return item != nullptr ? *item : JSON::Value();
}

}  // namespace file_keeper_test_util
