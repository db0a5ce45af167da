#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs_test_util.h"
#include "storage/IKeyStorage.h"
#include "storage/KeyStorageLogger.h"
#include "storage/OperationInfo.h"
#include "storage_test_records.h"

namespace storage_change_log_test {

using storage_test::MakeTestValue;
using storage_test::RecordValue;

std::shared_ptr<Storage::OperationInfo> MakeOp(const wchar_t* user, const wchar_t* name, const wchar_t* extra) {
    auto op = Storage::OperationInfo::Create();
    op->userName = user;
    op->operationName = name;
    op->extra = extra;
    return op;
}

// Every line of every file the operation log wrote into the folder.
std::vector<std::string> LogLines(const std::string& folder) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::istringstream in(fs_test::ReadRaw(entry.path().string()));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
        }
    }
    return lines;
}

// "YYYY/MM/DD HH:MM:SS.mmm" followed by the rest.
bool HasTimePrefix(const std::string& line, std::string& rest) {
    const std::string form = "dddd/dd/dd dd:dd:dd.ddd";
    if (line.size() < form.size())
        return false;
    for (size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i])
            return false;
    rest = line.substr(form.size());
    return true;
}

// One line per operation, a second after its first change, in the exact form; changes without
// an operation give none; other storages' changes are logged alike; a second registration is
// ignored.
TEST(KeyStorageChangeLog, OneLinePerOperationInTheLogFormat) {
    fs_test::TempDir dir;
    auto storage = Storage::CreateKeyStorage();
    auto other = Storage::CreateKeyStorage();
    {
        auto logger = Storage::CreateKeyStorageLogger();
        Storage::KeyStorageLoggerInfo info;
        info.folder = fs_test::W(dir / "operation_log");
        logger->AddKeyStorage(storage, info);
        Storage::KeyStorageLoggerInfo second;
        second.folder = fs_test::W(dir / "second");
        logger->AddKeyStorage(other, second);

        storage->SetValues({{L"a", MakeTestValue<RecordValue>(1)},
                            {L"b", MakeTestValue<RecordValue>(2)},
                            {L"c", MakeTestValue<RecordValue>(3)}},
                           MakeOp(L"alice", L"SetThree", L"three values"));
        storage->SetAnyTypeValue(L"d", MakeTestValue<RecordValue>(4), MakeOp(L"", L"Bare", L""));
        storage->SetAnyTypeValue(L"e", MakeTestValue<RecordValue>(5), nullptr);
        // Changes of another storage handed over (the subscription of "other" was refused).
        other->SubscribeAnyValueChanged(
            [&logger](const std::vector<Storage::NotifyStruct>& changes) { logger->AddExternalStorageLoggingNotify(changes); });
        other->SetAnyTypeValue(L"x", MakeTestValue<RecordValue>(6), Storage::OperationInfo::CreateSystem(L"External"));

        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2600);
        while (std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }  // the logger and its log are gone: everything is written

    std::vector<std::string> rests;
    for (const std::string& line : LogLines(dir / "operation_log")) {
        std::string rest;
        if (HasTimePrefix(line, rest))
            rests.push_back(rest);
    }
    std::sort(rests.begin(), rests.end());
    const std::vector<std::string> expected = {
        " @  @ Bare @ ",
        " @ System @ External @ ",
        " @ alice @ SetThree @ three values",
    };
    EXPECT_EQ(rests, expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "second"));
}

// Changes that are not due yet when the logger goes are dropped without a line; the storage
// may outlive the logger.
TEST(KeyStorageChangeLog, StorageOutlivesLogger) {
    fs_test::TempDir dir;
    auto storage = Storage::CreateKeyStorage();
    {
        auto logger = Storage::CreateKeyStorageLogger();
        Storage::KeyStorageLoggerInfo info;
        info.folder = fs_test::W(dir / "operation_log");
        logger->AddKeyStorage(storage, info);
        storage->SetAnyTypeValue(L"a", MakeTestValue<RecordValue>(1), MakeOp(L"u", L"Early", L""));
    }
    storage->SetAnyTypeValue(L"b", MakeTestValue<RecordValue>(2), MakeOp(L"u", L"Late", L""));
    for (const std::string& line : LogLines(dir / "operation_log"))
        EXPECT_EQ(line.find("@ Late @"), std::string::npos);
}

}  // namespace storage_change_log_test
