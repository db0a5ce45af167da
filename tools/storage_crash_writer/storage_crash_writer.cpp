// Test helper: writes key-storage batches through the storage filer until it is killed.
//
//     storage_crash_writer <storage folder>
//     storage_crash_writer <storage folder> once
//
// With "once" it writes the key "toggle", then one batch that sets "k0" three times, sets "k1"
// and deletes "toggle", and ends (for a look at the order of its file operations).
//
// It reads commands from standard input, one a line:
//     run <first batch> <microseconds> <recovery microseconds>
// forks a writer child that reads the folder back, writes batches <first batch>,
// <first batch> + 1, ... and is killed with SIGKILL the given time after its first batch is
// committed. When the recovery time is not negative, a second child then reads the folder back
// (repairing what the kill left) and is killed that long after it began. It answers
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
#include "storage/IKeyStorage.h"
#include "storage/IKeyStorageFiler.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "storage_crash_record.h"

namespace storage_crash_writer {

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
    std::atomic<int> ready;  // the child reached the point from which the kill is timed
};

const std::vector<std::wstring>& Keys() {
    static const std::vector<std::wstring> keys = {L"k0", L"k1", L"k2", L"k3", L"k4", L"k5", L"a/b:c", L"long"};
    return keys;
}

[[noreturn]] void WriterChild(const std::wstring& folder, int64_t first, Shared* shared) {
    auto storage = Storage::CreateKeyStorage();
    auto filer = Storage::CreateKeyStorageFiler();
    const uint64_t id =
        filer->AddKeyStorage(storage, folder.c_str(), (folder + L"/backup").c_str(), (folder + L"/edit").c_str(), storage);
    // As the service does at start; deletions then reach files written by earlier writers.
    if (!filer->ClearAndReadKeyStorage(id))
        ::_exit(4);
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
        // The first batch pays for first uses; kills are timed from its end.
        if (n == first)
            shared->ready.store(1);
    }
}

// Runs body in a child, waits until the child says it is ready (or has ended, or 5 s have
// passed), lets it go on for the given time and kills it.
template <class Body>
bool KillChildWhenReady(Shared* shared, long long micros, Body body) {
    // Forking is only safe while this process has a single thread.
    if (std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()) != 1)
        return false;
    shared->ready.store(0);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    bool ended = false;
    for (int waited = 0; shared->ready.load() == 0 && waited < 50000 && !ended; ++waited) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended)
            ::usleep(100);
    }
    if (!ended) {
        ::usleep(static_cast<useconds_t>(micros));
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    return true;
}

// Reads the folder back, as at start, and is killed part-way (timed from the start of the read).
void ReaderChild(const std::wstring& folder, Shared* shared) {
    auto storage = Storage::CreateKeyStorage();
    auto filer = Storage::CreateKeyStorageFiler();
    const uint64_t id =
        filer->AddKeyStorage(storage, folder.c_str(), (folder + L"/backup").c_str(), (folder + L"/edit").c_str(), storage);
    shared->ready.store(1);
    if (!filer->ClearAndReadKeyStorage(id))
        ::_exit(4);
    filer->RemoveKeyStorage(id);
}

// First uses that every child would otherwise pay for again; no thread is started here.
void Warm() {
    Environment::InitWithEnvironment(std::make_unique<QuietEnvironment>());
    auto storage = Storage::CreateKeyStorage();
    auto filer = Storage::CreateKeyStorageFiler();
    auto value = std::make_shared<CrashValue>();
    const std::wstring key = L"warm";
    if (value->Serialize(&key).empty())
        std::exit(1);
}

int WriteOnce(const std::wstring& folder) {
    Environment::InitWithEnvironment(std::make_unique<QuietEnvironment>());
    auto storage = Storage::CreateKeyStorage();
    auto filer = Storage::CreateKeyStorageFiler();
    const uint64_t id =
        filer->AddKeyStorage(storage, folder.c_str(), (folder + L"/backup").c_str(), (folder + L"/edit").c_str(), storage);
    auto value = [](int64_t n) {
        auto v = std::make_shared<CrashValue>();
        v->number = n;
        return v;
    };
    storage->SetValues({{L"toggle", value(0)}}, Storage::OperationInfo::CreateSystem(L"First"));
    if (!filer->WaitSync())
        return 1;
    storage->SetValues({{L"k0", value(1)}, {L"k0", value(2)}, {L"k0", value(3)}, {L"k1", value(1)}, {L"toggle", nullptr}},
                       Storage::OperationInfo::CreateSystem(L"Second"));
    filer->RemoveKeyStorage(id);
    return 0;
}

}  // namespace storage_crash_writer

int main(int argc, char** argv) {
    using namespace storage_crash_writer;
    if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "once")) {
        std::cerr << "usage: storage_crash_writer <storage folder> [once]\n";
        return 2;
    }
    const std::wstring folder = text::UTF8_UTF16(argv[1]);
    if (argc == 3)
        return WriteOnce(folder);
    auto* shared = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
        return 1;
    new (shared) Shared();
    Warm();

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        long long first = 0;
        long long micros = 0;
        long long recoverMicros = -1;
        if (!(in >> command >> first >> micros >> recoverMicros) || command != "run")
            return 2;
        shared->begun.store(-1);
        shared->committed.store(-1);
        if (!KillChildWhenReady(shared, micros, [&] { WriterChild(folder, first, shared); }))
            return 3;
        if (recoverMicros >= 0 &&
            !KillChildWhenReady(shared, recoverMicros, [&] { ReaderChild(folder, shared); }))
            return 3;
        std::cout << "done " << shared->begun.load() << ' ' << shared->committed.load() << std::endl;
    }
    return 0;
}
