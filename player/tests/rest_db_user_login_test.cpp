// A user of the database service logs in through the real REST login of a started player
// brain, whose schedule client talks to the database-service stand-ins: the user's password is
// coded under the installation's password key, which the service's configuration holds
// ("DbServicePasswordKey" and "DbServicePasswordMask" of "ServiceSecrets"). Without a usable key
// the user is refused like a wrong password and the start says once why; the key is in no log
// record and no answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Auth/Scrambler.h"
#include "RecordingDebugLog.h"
#include "records/PlayerStorage.h"
#include "rest_login_util.h"
#include "rest_router_test_util.h"
#include "schedule_store_test_util.h"
#include "text/text_conv.h"

namespace rest_db_user_login_test {

using karbis_schedule_harness::HarnessOptions;
using karbis_schedule_harness::ScheduleBrainHarness;

constexpr const char kKeyHex[] = "9d4b1f7e26c8a0355e71b9d2f4068ac3e1573d9b2c6f80a4d7e5193b6c2a8f01";
constexpr uint8_t kMask = 0x5c;
constexpr const char kPassword[] = "anna-Secret-91";
constexpr const char kRefused[] = "User with same login and password not found";
constexpr const wchar_t kToldOnce[] = L"Users of the database service cannot log in";
constexpr const wchar_t kPerAttempt[] = L"Can`t check the password of user anna";

// The test key read straight from its digits, not through the setting's reader.
MelvarDbServiceCommon::PasswordCodeKey TestKey() {
    MelvarDbServiceCommon::PasswordCodeKey key;
    const std::string hex = kKeyHex;
    for (size_t i = 0; i < hex.size(); i += 2)
        key.Key.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    key.Mask = kMask;
    key.IsSet = true;
    return key;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Both servers deliver "anna" (user_mode) with her password coded under the test key and take
// no session, so the session is the player's own.
std::string DbScenario() {
    const std::string coded = MelvarDbServiceCommon::EncodePwd(kPassword, TestKey());
    return R"({"redundancy_mode":"Active","db_connected":true,"replies":{
        "select_auth_users":{"members":{"users":[
            {"Id":7,"Login":"anna","FullName":"Anna","Password":")" + coded + R"(","Stamp":3}]}},
        "select_auth_user_rights":{"members":{"user_rights":[
            {"Id":4,"UserId":7,"GroupId":2,"RightId":65,"Permission":true}]}},
        "create_auth_user_jwt_session":{"fault":"error","txt":"no sessions here"}}})";
}

size_t RecordsWith(const std::wstring& part) {
    return ScheduleBrainHarness::Records(part).size();
}

TEST(RestDbUserLogin, TheServicesUserLogsInOnlyWithTheInstallationsPasswordKey) {
    const std::string key = kKeyHex;
    const struct {
        const char* name;
        std::string keySetting;
        std::wstring maskSetting;
        bool admitted;
        const wchar_t* told;  // what the start says once; null: nothing
    } rows[] = {
        // An installer may write the digits in either case.
        {"the installation's key", Upper(key), L"5C", true, nullptr},
        {"no key", "", L"", false, L"\"DbServicePasswordKey\" and \"DbServicePasswordMask\" are not set"},
        {"a key of 31 bytes", key.substr(2), L"5c", false, L"\"DbServicePasswordKey\" is not 64 hexadecimal digits"},
        {"a key without its mask", key, L"", false, L"\"DbServicePasswordMask\" is not 2 hexadecimal digits"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto secrets = std::make_shared<VexoPlayer::ServiceSecretsValue>();
        secrets->DbServicePasswordKey = text::UTF8_UTF16(row.keySetting);
        secrets->DbServicePasswordMask = row.maskSetting;
        HarnessOptions options;
        options.scenarioA = options.scenarioB = DbScenario();
        options.extraValues.push_back({VexoPlayer::ServiceSecretsTypeId, secrets});
        const size_t toldBefore = RecordsWith(kToldOnce);
        const size_t perAttemptBefore = RecordsWith(kPerAttempt);
        std::vector<std::string> answers;
        {
            ScheduleBrainHarness h(options);
            ASSERT_TRUE(h.Started());
            ASSERT_TRUE(schedule_store_test_util::Connected(h));
            rest_router_test_util::RouterOver router(*h.Brain().GetVexoServerApi());
            const std::string base = router.server->Url("");

            const rest_login_util::LoginSession anna = rest_login_util::Login(base, "anna", kPassword);
            answers.push_back(anna.body);
            if (row.admitted) {
                ASSERT_TRUE(anna.Ok()) << anna.raw;
                // The session is one the router takes, with the service's right user_mode.
                for (const char* path : {"/api/info", "/api/player/parameters", "/api/service_state"}) {
                    const restinio_test_util::HttpReply reply = router.Call("GET", path, anna.CurlArgs());
                    EXPECT_EQ(reply.status, 200) << path << " " << reply.raw;
                    answers.push_back(reply.body);
                }
                EXPECT_EQ(router.Call("PUT", "/api/info/custom_info", anna.CurlArgs(), "{}").status, 403);
            } else {
                EXPECT_EQ(anna.status, 401) << anna.raw;
                restinio_test_util::HttpReply refused;
                refused.body = anna.body;
                EXPECT_EQ(rest_router_test_util::Title(refused), kRefused);
            }
            // A wrong password is refused alike in every row.
            const rest_login_util::LoginSession wrong = rest_login_util::Login(base, "anna", "anna-secret-91");
            EXPECT_EQ(wrong.status, 401) << wrong.raw;
            answers.push_back(wrong.body);
            h.Stop();
        }
        const std::vector<std::wstring> told = ScheduleBrainHarness::Records(kToldOnce);
        EXPECT_EQ(RecordsWith(kPerAttempt), perAttemptBefore);  // not again at each attempt
        ASSERT_EQ(told.size() - toldBefore, row.told != nullptr ? 1u : 0u);
        if (row.told != nullptr) {
            EXPECT_NE(told.back().find(row.told), std::wstring::npos) << text::UTF16_UTF8(told.back());
        }
        // Neither case of the key's digits (nor its first half) is in any record or answer.
        for (const std::string& secret : {key, Upper(key), key.substr(0, 32), Upper(key.substr(0, 32))}) {
            for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
                EXPECT_EQ(text::UTF16_UTF8(record).find(secret), std::string::npos) << text::UTF16_UTF8(record);
            for (const std::string& answer : answers)
                EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
        }
    }
}

}  // namespace rest_db_user_login_test
