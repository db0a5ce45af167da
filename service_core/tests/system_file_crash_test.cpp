// The chrony and netplan writers killed with SIGKILL while they write: this test program runs
// again as a child that writes without end, and is killed once a temporary file of its shows in
// the folder. The next start of the writer leaves none.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "chrony_ntp/ChronyNtpManager.h"
#include "child_program.h"
#include "net_plan/NetplanManager.h"

namespace system_file_crash_test {

namespace stdfs = std::filesystem;

constexpr const char* kWriterVar = "KARBIS_SYSFILE_WRITER";  // "<writer> <folder>"

Core::ChronyNtpManager::Options ChronyOptions(const stdfs::path& folder) {
    Core::ChronyNtpManager::Options options;
    options.ConfigPath = (folder / "chrony.conf").string();
    options.RunCommand = [](const std::string&, std::string&) { return 0; };
    return options;
}

Core::NetplanManager::Options NetplanOptions(const stdfs::path& folder) {
    Core::NetplanManager::Options options;
    options.Folder = folder.string();
    options.RunCommand = [](const std::string&, std::string&) { return 0; };
    return options;
}

// One write of a file large enough that the kill often finds its temporary file.
struct Writer {
    const char* name;
    const char* file;
    std::function<void(const stdfs::path& folder)> start;  // the writer's construction
    std::function<void(const stdfs::path& folder)> write;  // a loop of writes, never returning
};

const std::vector<Writer>& Writers() {
    static const std::vector<Writer> writers = {
        {"chrony", "chrony.conf", [](const stdfs::path& f) { Core::ChronyNtpManager manager(ChronyOptions(f)); },
         [](const stdfs::path& f) {
             {
                 std::ofstream big(f / "chrony.conf");
                 for (int i = 0; i < 20000; ++i)
                     big << "# chrony's own line " << i << " kept through every write of the servers\n";
             }
             Core::ChronyNtpManager manager(ChronyOptions(f));
             Core::ChronyNtpServers servers;
             for (int round = 0;; ++round) {
                 servers.servers = {L"10.0.0." + std::to_wstring(round % 200 + 1)};
                 (void)manager.Set(servers);
             }
         }},
        {"netplan", "melvar-netplan.yaml", [](const stdfs::path& f) { Core::NetplanManager manager(NetplanOptions(f)); },
         [](const stdfs::path& f) {
             Core::NetplanManager manager(NetplanOptions(f));
             Core::NetplanData data;
             data.Renderer = L"networkd";
             for (int i = 0; i < 2000; ++i) {
                 Core::NetplanEth eth;
                 eth.EthName = L"eth" + std::to_wstring(i);
                 eth.Addresses = {L"10.1." + std::to_wstring(i / 250) + L"." + std::to_wstring(i % 250) + L"/24"};
                 data.Ethernets.push_back(eth);
             }
             for (;;)
                 (void)manager.Save(data);
         }},
    };
    return writers;
}

std::vector<std::string> TemporaryFiles(const stdfs::path& folder, const std::string& file) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(folder, ec))
        if (entry.path().filename().string().rfind(file + ".", 0) == 0)
            found.push_back(entry.path().filename().string());
    return found;
}

// The child: writes until it is killed.
TEST(SystemFileCrash, WriterChild) {
    const char* given = std::getenv(kWriterVar);
    if (given == nullptr)
        GTEST_SKIP() << "runs as a child process only";
    const std::string text = given;
    const size_t blank = text.find(' ');
    for (const Writer& writer : Writers())
        if (text.compare(0, blank, writer.name) == 0)
            writer.write(text.substr(blank + 1));
}

// A few rounds each: a child writes, and is killed as soon as one of its temporary files shows;
// once one is left behind (or the rounds are over), the next start removes it, and a write
// after that leaves none either.
TEST(SystemFileCrash, KilledWritersLeaveNoTemporaryFileAfterTheNextStart) {
    if (std::getenv(kWriterVar) != nullptr)
        GTEST_SKIP();
    for (const Writer& writer : Writers()) {
        SCOPED_TRACE(writer.name);
        std::string pattern = (stdfs::temp_directory_path() / "karbis_sysfile_crash_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const stdfs::path folder = pattern;
        size_t leftBehind = 0;
        for (int round = 0; round < 20 && leftBehind == 0; ++round) {
            int out = -1;
            pid_t child = karbis_test::SpawnWithStdoutPipe(
                {"/usr/bin/env", std::string(kWriterVar) + "=" + writer.name + " " + folder.string(),
                 stdfs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SystemFileCrash.WriterChild"},
                out);
            ASSERT_GT(child, 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (TemporaryFiles(folder, writer.file).empty() && std::chrono::steady_clock::now() < deadline)
                ::poll(nullptr, 0, 0);
            karbis_test::KillChild(child);
            ::close(out);
            leftBehind = TemporaryFiles(folder, writer.file).size();
        }
        writer.start(folder);
        EXPECT_EQ(TemporaryFiles(folder, writer.file), std::vector<std::string>{})
            << leftBehind << " left behind before the start";
        stdfs::remove_all(folder);
    }
}

}  // namespace system_file_crash_test
