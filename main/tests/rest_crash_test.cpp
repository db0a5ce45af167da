// The service executable's REST API against a crash: a change the API answered with success,
// and the session of a login, are still there after a SIGKILL sent right after the answer.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_test_util.h"
#include "json/json_value.h"
#include "restinio_test_util.h"
#include "service_folder.h"
#include "text/text_conv.h"

namespace rest_crash_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using restinio_test_util::HttpReply;
using restinio_test_util::RawRequest;
using service_folder::ServiceFolder;

// The header fields of a session from a login's answer; empty when the login failed.
std::vector<std::string> Login(uint16_t port) {
    const HttpReply reply = RawRequest(port, "POST", "/api/identity/login", {"Content-Type: application/json"},
                                       R"({"Login":"admin","Password":"zamex","Fingerprint":"crash"})");
    JSON::Value answer;
    try {
        if (reply.status != 200 || !JSON::Value::Parse(std::string_view(reply.body), answer))
            return {};
    } catch (const std::exception&) {
        return {};
    }
    const std::string token = text::UTF16_UTF8(answer.TryGet(L"JwtToken", std::wstring()));
    const std::string cookie = reply.Header("Set-Cookie");
    constexpr std::string_view kName = "refreshToken=";
    if (token.empty() || cookie.rfind(kName, 0) != 0)
        return {};
    return {"Authorization: Bearer " + token,
            "Cookie: refreshToken=" + cookie.substr(kName.size(), cookie.find(';') - kName.size())};
}

std::string ApplicationName(const HttpReply& reply) {
    JSON::Value json;
    try {
        if (JSON::Value::Parse(std::string_view(reply.body), json))
            return text::UTF16_UTF8(json.TryGet(L"ApplicationName", std::wstring()));
    } catch (const std::exception&) {
    }
    return "<no JSON: " + reply.raw + ">";
}

// The service of the test is never left running, however the test ends.
struct RunningService {
    pid_t pid = -1;
    ~RunningService() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ServiceFolder::Wait(pid, 60s);
        }
    }
};

TEST(RestCrash, WhatTheApiAnsweredAsDoneAndTheLastLoginSurviveASigkillRightAfterTheAnswer) {
    ServiceFolder folder;
    const uint16_t port = static_cast<uint16_t>(api_test_util::UnusedPort());
    ASSERT_NE(port, 0);
    stdfs::create_directories(folder.Path() / "storage");
    std::ofstream(folder.Path() / "storage" / "PlayerParameters-PlayerParameters.json")
        << R"({"key":"PlayerParameters","type":"PlayerParameters","value":{"RestIpAddr":"127.0.0.1","RestPort":)"
        << port << "}}";
    const std::string opened = "RestListener opened at http://127.0.0.1:" + std::to_string(port);

    RunningService service;
    pid_t& pid = service.pid;
    pid = folder.Start({"-v", "-t"});
    ASSERT_TRUE(folder.WaitForOutput(opened, 120s)) << folder.Output();
    std::vector<std::string> session = Login(port);
    ASSERT_FALSE(session.empty()) << folder.Output();
    std::string acknowledged;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "written-" + std::to_string(i);
        const HttpReply put =
            RawRequest(port, "PUT", "/api/info/custom_info", session, R"({"ApplicationName":")" + name + "\"}");
        ASSERT_EQ(put.status, 200) << put.raw;
        acknowledged = name;
    }
    // The local store keeps one session per user: this login replaces the first one, and it is
    // the last thing answered before the crash.
    session = Login(port);
    ::kill(pid, SIGKILL);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(ServiceFolder::Wait(pid, 60s), std::nullopt);
    pid = -1;

    // The first run's output must not answer for the second.
    stdfs::remove(folder.Out());
    pid = folder.Start({"-v", "-t"});
    ASSERT_TRUE(folder.WaitForOutput(opened, 120s)) << folder.Output();
    const HttpReply read = RawRequest(port, "GET", "/api/info/custom_info", session);
    EXPECT_EQ(read.status, 200) << read.raw;
    EXPECT_EQ(ApplicationName(read), acknowledged) << read.raw;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(ServiceFolder::Wait(pid, 120s), 0) << folder.Output();
    pid = -1;
}

}  // namespace rest_crash_test
