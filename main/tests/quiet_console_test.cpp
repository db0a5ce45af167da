// The console of an idle service: after "Working karbis-processor" each record text comes at
// most once in the window watched (digits aside), so a warning is said once per cause and
// nothing repeats every send or every tick. Two starts side by side: a fresh folder, where the
// administrator logs in once (processor mode: no database client, by design), and one whose REST
// server cannot start (TLS asked for without a certificate), where the web audio output has no
// "/notify" route to send to.
//
// The window is a few seconds, longer than every repeating record's period; KARBIS_CONSOLE_WINDOW_S
// widens it (60 takes in the brain's minute report, which says each statistic once).

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "restinio_test_util.h"
#include "service_folder.h"

namespace quiet_console_test {

using namespace std::chrono_literals;
using service_folder::RunnerRecordTexts;
using service_folder::ServiceFolder;

std::chrono::seconds Window() {
    const char* text = std::getenv("KARBIS_CONSOLE_WINDOW_S");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 5);
}

// The record texts after "Working karbis-processor", digits replaced by '#', with their counts.
std::map<std::string, int> CountsAfterWorking(const std::string& output) {
    const std::vector<std::string> texts = RunnerRecordTexts(output);
    auto at = std::find(texts.begin(), texts.end(), "Working karbis-processor");
    std::map<std::string, int> counts;
    if (at == texts.end())
        return counts;
    for (++at; at != texts.end(); ++at) {
        std::string text = *at;
        std::replace_if(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }, '#');
        ++counts[text];
    }
    return counts;
}

struct Start {
    const char* name;
    const char* parameters;  // members of "PlayerParameters" besides the ports
    bool login;              // the administrator logs in once the service works
};

TEST(QuietConsole, IdleServiceSaysEachRecordOnceAfterItStarted) {
    const Start starts[] = {
        {"fresh folder", "", true},
        {"REST server without its certificate", R"(,"RestTls":true)", false},
    };
    std::vector<std::unique_ptr<ServiceFolder>> folders;
    std::vector<pid_t> pids;
    std::vector<uint16_t> ports;
    for (const Start& start : starts) {
        folders.push_back(std::make_unique<ServiceFolder>());
        const uint16_t port = service_folder::FreeLoopbackPort();
        ports.push_back(port);
        service_folder::WriteStoredRecord(folders.back()->Path() / "storage", "PlayerParameters",
                                          R"({"RestIpAddr":"127.0.0.1","RestPort":)" + std::to_string(port) +
                                              R"(,"FrontPanelEmuPort":0)" + start.parameters + "}");
        pids.push_back(folders.back()->Start({"-v"}));
    }
    bool working = true;
    for (const auto& folder : folders)
        working = folder->WaitForOutput("Working karbis-processor", 120s) && working;
    std::vector<int> loginStatus(folders.size(), 0);
    for (size_t i = 0; i < folders.size() && working; ++i)
        if (starts[i].login && folders[i]->WaitForOutput("RestListener opened at", 120s))
            loginStatus[i] = restinio_test_util::RawRequest(
                                 ports[i], "POST", "/api/identity/login", {"Content-Type: application/json"},
                                 R"({"Login":"admin","Password":"zamex","Fingerprint":"console"})")
                                 .status;
    // The window itself is what is measured: records that repeat within it are the fault.
    if (working)
        std::this_thread::sleep_for(Window());
    std::vector<std::string> outputs;
    for (size_t i = 0; i < folders.size(); ++i) {
        outputs.push_back(folders[i]->Output());
        ::kill(pids[i], SIGTERM);
    }
    for (size_t i = 0; i < folders.size(); ++i)
        EXPECT_EQ(ServiceFolder::Wait(pids[i], 120s), 0) << folders[i]->Output();
    ASSERT_TRUE(working);

    for (size_t i = 0; i < folders.size(); ++i) {
        SCOPED_TRACE(starts[i].name);
        // A stream without a setting is the default: not worth a record each at start-up.
        EXPECT_EQ(outputs[i].find("not found in log_settings"), std::string::npos) << outputs[i];
        if (starts[i].login) {
            EXPECT_EQ(loginStatus[i], 200) << outputs[i];
            // Without a database client by design, each step of a login says so only at a raised
            // level.
            EXPECT_EQ(outputs[i].find("DbClient not exists"), std::string::npos) << outputs[i];
        }
        for (const auto& [text, count] : CountsAfterWorking(outputs[i])) {
            // The idle gap's pair of records is another fault, mended on its own.
            if (text.rfind("PlayerController::Gap:", 0) == 0)
                continue;
            // The minute report: one line per statistic, some of them of like objects.
            if (text.rfind("STATISTICS:", 0) == 0)
                continue;
            EXPECT_LE(count, 1) << text;
        }
    }
}

}  // namespace quiet_console_test
