#pragma once

// A debug log made from parameters in a temporary folder of its own, named "t".

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "debuglog/DebugLog.h"
#include "debuglog/LogHelpers.h"
#include "debuglog_test_util.h"

class DebugLogFixture : public ::testing::Test {
protected:
    DebugLogFixture() {
        params.LogFolderPath = dir.WPath();
        params.LogName = L"t";
    }

    std::shared_ptr<CDebugLog> MakeLog() { return std::make_shared<CDebugLog>(params, dir.WPath().c_str()); }

    // The one file of the folder (a failure when there is not exactly one).
    std::string OnlyFile() const {
        const std::vector<std::string> files = dbglog_test::ListFiles(dir.Path());
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : files.front();
    }

    // True once the log's first file has its opening block.
    static bool WaitForOpenFile(CDebugLog& log) {
        return dbglog_test::WaitFor([&log] {
            const std::wstring path = log.GetCurrentLogFilePath();
            return !path.empty() && dbglog_test::ReadFile(text::UTF16_UTF8(path)).find("<<< BEGIN LOG >>>") !=
                                        std::string::npos;
        });
    }

    // Logs a marker and waits until the writer thread has handled it.
    static bool WaitForRecordsHandled(CDebugLog& log) {
        std::atomic<bool> seen{false};
        LogToCallbackSniffer marker([&seen](const IDebugLog::LogItem& item) {
            if (item.Text == L"\x1f marker")
                seen = true;
        });
        const uint64_t id = log.AddCallbackSniffer(&marker);
        log.LogRecord(L"\x1f marker");
        const bool ok = dbglog_test::WaitFor([&seen] { return seen.load(); });
        log.RemoveCallbackSniffer(id);
        return ok;
    }

    dbglog_test::TempDir dir;
    IDebugLog::CreateParameters params;
};
