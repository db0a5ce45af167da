// A file keeper that copies its sources into a cache folder until it is killed.
//
//     filekeeper_crash_copier <cache folder> <source>...
//
// Starts a keeper over the folder with the file-system downloader (loading and reconciling what
// an earlier, killed run left), notifies every source as needed for a day, prints "ready" once
// the keeper runs and "captured" once every source has its local copy, then waits to be killed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "env/Environment.h"
#include "filekeeper/FileKeeper.h"
#include "text/text_conv.h"

namespace {

// No debug log: a child killed a thousand times must not leave logs behind.
class QuietEnvironment : public IEnvironment {
public:
    std::shared_ptr<IDebugLog> DebugLog() override { return nullptr; }
    std::shared_ptr<IStackTraceLogger> StackTraceLogger() override { return nullptr; }
    std::shared_ptr<cmn::IUsageCounterManager> UsageCounterManager() override { return nullptr; }
    const std::wstring& GetWorkingPath() const override { return _path; }

private:
    std::wstring _path = L"/tmp";
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <cache folder> <source>...\n", argv[0]);
        return 2;
    }
    Environment::InitWithEnvironment(std::make_unique<QuietEnvironment>());
    auto keeper = CreateFileKeeper(text::UTF8_UTF16(argv[1]), CreateFsFileDownloader(), CreateDefaultFileKeeperBehavior());
    std::printf("ready\n");
    std::fflush(stdout);
    const long until = static_cast<long>(std::time(nullptr)) + 86400;
    std::vector<std::wstring> sources;
    for (int i = 2; i < argc; ++i) {
        sources.push_back(text::UTF8_UTF16(argv[i]));
        keeper->NotifyAboutFile(sources.back(), until);
    }
    bool reported = false;
    for (;;) {
        if (!reported && keeper->GetState().CapturedFilesCount == sources.size()) {
            std::printf("captured\n");
            std::fflush(stdout);
            reported = true;
        }
        // Killed from outside; a parent that went away ends the wait too.
        if (::getppid() == 1)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
