// Test helper: writes key-storage batches through the storage filer until it is killed.
//
//     storage_crash_writer <storage folder>
//
// It reads commands from standard input, one a line:
//     run <first batch> <microseconds>
// forks a writer child, lets it write batches <first batch>, <first batch> + 1, ... for the
// given time, kills it with SIGKILL and answers
//     done <last batch begun> <last batch committed>
// (-1 when none). Batch n stores the number n under every key of the batch; the key "toggle"
// exists only in even batches. A batch counts as committed once WaitSync has returned after it.
// The process that forks stays single-threaded: only the children make filers and threads.

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "env/Environment.h"
#include "json/json_value.h"
#include "storage/IKeyStorage.h"
#include "storage/IKeyStorageFiler.h"
#include "storage/OperationInfo.h"
#include "storage/StorageValue.h"
#include "text/text_conv.h"

namespace storage_crash_writer {

struct CrashRecord {
    int64_t number = 0;
    std::wstring text;

    void GetToJson(JSON::Value& json) const {
        json[L"number"] = static_cast<long>(number);
        json[L"text"] = text;
    }
    bool SetFromJson(const JSON::Value& json) {
        number = static_cast<long>(json[L"number"]);
        text = static_cast<const std::wstring&>(json[L"text"]);
        return true;
    }
};

const wchar_t* const CrashRecordTypeId = L"CrashRecord";
using CrashValue = Storage::Value<CrashRecord, &CrashRecordTypeId, true>;
CrashValue::AutoRegister CrashRecordReg;

// An environment without a debug log: the children must not write logs of their own.
class QuietEnvironment : public IEnvironment {
public:
    std::shared_ptr<IDebugLog> DebugLog() override { return nullptr; }
    std::shared_ptr<IStackTraceLogger> StackTraceLogger() override { return nullptr; }
    std::shared_ptr<cmn::IUsageCounterManager> UsageCounterManager() override { return nullptr; }
    const std::wstring& GetWorkingPath() const override { return _path; }

private:
    std::wstring _path = L"/tmp";
};

struct Shared {
    std::atomic<int64_t> begun;
    std::atomic<int64_t> committed;
};

const std::vector<std::wstring>& Keys() {
    static const std::vector<std::wstring> keys = {L"k0", L"k1", L"k2", L"k3", L"k4", L"k5", L"a/b:c", L"long"};
    return keys;
}

[[noreturn]] void WriterChild(const std::wstring& folder, int64_t first, Shared* shared) {
    Environment::InitWithEnvironment(std::make_unique<QuietEnvironment>());
    auto storage = Storage::CreateKeyStorage();
    auto filer = Storage::CreateKeyStorageFiler();
    filer->AddKeyStorage(storage, folder.c_str(), (folder + L"/backup").c_str(), (folder + L"/edit").c_str(), storage);
    for (int64_t n = first;; ++n) {
        shared->begun.store(n);
        std::vector<Storage::SetValuesArgItem> items;
        for (const std::wstring& key : Keys()) {
            auto value = std::make_shared<CrashValue>();
            value->number = n;
            // Sizes change from batch to batch, so a torn file would show.
            value->text.assign(key == L"long" ? static_cast<size_t>((n % 13) * 700) : static_cast<size_t>(n % 5), L'x');
            items.push_back({key, value});
        }
        if (n % 2 == 0) {
            auto toggle = std::make_shared<CrashValue>();
            toggle->number = n;
            items.push_back({L"toggle", toggle});
        } else {
            items.push_back({L"toggle", nullptr});
        }
        storage->SetValues(std::move(items), Storage::OperationInfo::CreateSystem(L"CrashBatch"));
        if (filer->WaitSync())
            shared->committed.store(n);
    }
}

}  // namespace storage_crash_writer

int main(int argc, char** argv) {
    using namespace storage_crash_writer;
    if (argc != 2) {
        std::cerr << "usage: storage_crash_writer <storage folder>\n";
        return 2;
    }
    const std::wstring folder = text::UTF8_UTF16(argv[1]);
    auto* shared = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
        return 1;
    new (shared) Shared();

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        long long first = 0;
        long long micros = 0;
        if (!(in >> command >> first >> micros) || command != "run")
            return 2;
        // Forking is only safe while this process has a single thread.
        if (std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()) != 1)
            return 3;
        shared->begun.store(-1);
        shared->committed.store(-1);
        const pid_t child = ::fork();
        if (child < 0)
            return 1;
        if (child == 0)
            WriterChild(folder, first, shared);
        ::usleep(static_cast<useconds_t>(micros));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        std::cout << "done " << shared->begun.load() << ' ' << shared->committed.load() << std::endl;
    }
    return 0;
}
