#include <gtest/gtest.h>

#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/JsonMsgLogin.h"
#include "JsonMsg/JsonMsgServiceSettings.h"
#include "RecordingDebugLog.h"
#include "db_test_util.h"

namespace {

const std::wstring kLoginPassword = L"Pa55 w\"0rd";
const std::wstring kDbPassword = L"Db-S3cret;x";

std::vector<std::unique_ptr<Network::JsonMsg>> SecretCarryingMessages() {
    std::vector<std::unique_ptr<Network::JsonMsg>> messages;
    auto login = std::make_unique<Network::JsonMsgLogin>();
    login->LoginParameters = MelvarDbServiceCommon::CreateDefaultLoginParameters(
        L"karbis", MelvarDbServiceCommon::ClientType::VuvaveZiredo);
    login->Login = L"player-login";
    login->Password = kLoginPassword;
    messages.push_back(std::move(login));
    auto settings = std::make_unique<Network::JsonMsgServiceSettingsResult>();
    settings->Settings.DbConfig.DbUser = L"db-user";
    settings->Settings.DbConfig.DbPassword = kDbPassword;
    messages.push_back(std::move(settings));
    return messages;
}

}  // namespace

// The log text of a message, written at the highest log level, names the login and the database
// user but neither password; the wire text still carries both.
TEST(DbSecrets, LogTextsHideLoginAndDatabasePasswords) {
    auto log = karbis_test::ProcessLog();
    const int32_t oldLevel = log->SetLogLevel(1000);
    log->Clear();
    for (const auto& msg : SecretCarryingMessages()) {
        std::wstring wire;
        ASSERT_TRUE(msg->ToString(wire).IsOk());
        EXPECT_TRUE(wire.find(kLoginPassword.substr(0, 4)) != std::wstring::npos ||
                    wire.find(kDbPassword.substr(0, 4)) != std::wstring::npos);
        log->LogRecord(L"DbLink: post " + msg->ToLogString(), 1000);
    }
    log->SetLogLevel(oldLevel);

    const std::vector<std::wstring> texts = log->Texts();
    ASSERT_EQ(texts.size(), 2u);
    std::wstring all;
    for (const std::wstring& text : texts)
        all += text;
    EXPECT_NE(all.find(L"player-login"), std::wstring::npos);
    EXPECT_NE(all.find(L"db-user"), std::wstring::npos);
    for (const std::wstring& secret : {kLoginPassword, kDbPassword}) {
        // Neither the value nor its JSON-escaped form.
        EXPECT_EQ(all.find(secret.substr(0, 4)), std::wstring::npos) << text::UTF16_UTF8(all);
    }
}
