/*
 * Checks that a storage with a registered thread logs a call from another thread and still carries
 * it out. The expected record is rebuilt from the self-check's source file, where the line number
 * is looked up at run time. A worker that is joined at once supplies the foreign thread.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "RecordingDebugLog.h"
#include "storage/KeyStorageSelfCheck.h"
#include "storage/OperationInfo.h"
#include "storage_test_records.h"

namespace key_storage_selfcheck_test {

// The line of the thread comparison in the self-check's source file.
int SelfCheckLine() {
    // Counts lines from 1, as __LINE__ does. If the file can't be opened or the text isn't found
    // the result is -1, and the comparison with the real record fails.
    std::ifstream in(std::string(KARBIS_SOURCE_DIR) + "/subm_common/src/storage/KeyStorageSelfCheck.cpp");
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
        if (line.find("if (queueThread == cur_thread_id)") != std::string::npos)
            return n;
    return -1;
}

std::wstring ExpectedSelfCheckRecord() {
    return L"ASSERT(_storageQueueThreadId == cur_thread_id) Method=SelfCheck "
           L"File='subm_common/src/storage/KeyStorageSelfCheck.cpp' Line=" +
           std::to_wstring(SelfCheckLine());
}

template <class F>
void RunOnWorker(F&& f) {
    std::thread worker(std::forward<F>(f));
    worker.join();
}


TEST(KeyStorageSelfCheck, OffThreadCallIsReportedAndStillPerformed) {
    auto storage = Storage::CreateKeyStorageSelfCheck();
    // The thread id can be set only on the concrete type, not through the interface that the
    // factory returns.
    auto* check = dynamic_cast<Storage::KeyStorageSelfCheck*>(storage.get());
    ASSERT_NE(check, nullptr);
    // No thread is registered yet, so this write isn't compared with one.
    storage->SetAnyTypeValue(L"k", storage_test::MakeTestValue<storage_test::RecordValue>(1), nullptr);

    auto log = karbis_test::ProcessLog();
    check->SetStorageQueueThreadId(std::this_thread::get_id());
    log->Clear();
    EXPECT_EQ(storage->GetSize(), 1u);  // the registered thread: no record
    EXPECT_EQ(log->Count(), 0u);

    unsigned long size = 0;
    RunOnWorker([&] { size = storage->GetSize(); });
    EXPECT_EQ(size, 1u);
    const auto records = log->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Text, ExpectedSelfCheckRecord());
    EXPECT_EQ(records[0].Level, 0);

    // Every operation checks, the context operations included.
    log->Clear();
    RunOnWorker([&] {
        EXPECT_TRUE(storage->SetContext(Storage::OperationInfo::Create()));
        storage->RemoveContext();
        // A null value deletes "k", which is why the storage is empty below. It is the third call,
        // and each one leaves a record.
        storage->SetAnyTypeValue(L"k", nullptr, nullptr);
    });
    EXPECT_EQ(log->Count(), 3u);
    EXPECT_TRUE(storage->IsEmpty());

    // With the thread cleared, any thread may call.
    check->SetStorageQueueThreadId(std::thread::id());
    log->Clear();
    RunOnWorker([&] { size = storage->GetSize(); });
    EXPECT_EQ(log->Count(), 0u);
}

}  // namespace key_storage_selfcheck_test
