/*
 * Builds one message of each listed kind, fills many of them with text that is hard to escape, and
 * sends all of them through two checks. The serialized form is collected for an outside JSON tool,
 * which judges the whole batch at the end. The wire text is parsed again and given to the message
 * factory; where a message comes back, it is serialized a second time and, for kinds that both
 * write and read the client id, compared with the first text.
 */
#include <gtest/gtest.h>

#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/JsonKeepAlive.h"
#include "JsonMsg/JsonMsgConnectedApp.h"
#include "JsonMsg/JsonMsgConnectionParams.h"
#include "JsonMsg/JsonMsgFactory.h"
#include "JsonMsg/JsonMsgLogin.h"
#include "JsonMsg/JsonMsgMailMessage.h"
#include "JsonMsg/JsonMsgRedundancy.h"
#include "JsonMsg/JsonMsgServiceSettings.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon;

// Every message kind, filled with texts that need escaping, is written as text that an
// independent JSON reader accepts, and reads back through the envelope and the factory.
TEST(DbJsonText, EveryWrittenTextIsJson) {
    // Covers quotes, backslash, slash, tab, newline, a control character, accented and Cyrillic
    // letters and a character above U+FFFF. The space after \x01 is needed: a hex escape takes in
    // every hex digit that follows it.
    const std::wstring awkward = L"q\"uote \\ slash/ tab\t nl\n ctl\x01 \u00e9\u0434 \U0001F3B5 end";

    auto player = std::make_shared<CustomPlayerLoginParameters>();
    player->Type = ClientType::VuvaveZiredo;
    player->AppUserName = awkward;
    player->SerialNumber = awkward;
    player->ScheduleName = awkward;
    player->UpdateStatistics();

    std::vector<std::unique_ptr<Network::JsonMsgBase>> messages;
    // Takes ownership of the new message and returns the same pointer, so the caller can cast it
    // back to its real type and fill it in. The pointer stays valid while the list grows, since
    // only the owning pointers move.
    auto add = [&messages](Network::JsonMsgBase* msg) {
        msg->ClientId = L"client \"7\"";
        msg->AckMsgId = 12;
        messages.emplace_back(msg);
        return msg;
    };

    auto* login = static_cast<Network::JsonMsgLogin*>(add(new Network::JsonMsgLogin));
    login->LoginParameters = player;
    login->Login = awkward;
    login->Password = awkward;
    login->KeepAlive = Network::GetDefaultKeepAliveSettings();
    auto* loginResult =
        static_cast<Network::JsonMsgSuccessLoginResult*>(add(new Network::JsonMsgSuccessLoginResult));
    loginResult->KeepAlive = Network::GetLegacyKeepAliveSettings();
    add(new Network::JsonMsgDbConnected);
    add(new Network::JsonMsgDbDisconnected);
    add(new Network::JsonMsgServiceSettings);
    auto* settings =
        static_cast<Network::JsonMsgServiceSettingsResult*>(add(new Network::JsonMsgServiceSettingsResult));
    settings->Settings.RootPath = awkward;
    settings->Settings.DbConfig.DbPassword = awkward;
    add(new Network::JsonMsgSelectConnectedApp);
    auto* apps = static_cast<Network::JsonMsgSelectConnectedAppResult*>(
        add(new Network::JsonMsgSelectConnectedAppResult));
    apps->ConnectedApps = {player, CreateDefaultLoginParameters(awkward, ClientType::FileService)};
    auto* custom = static_cast<Network::JsonMsgUpdateCustomizableParams*>(
        add(new Network::JsonMsgUpdateCustomizableParams));
    custom->CustomizableClientId = awkward;
    custom->Params.PlayerName = awkward;
    custom->Params.CanScheduleChanged = true;
    auto* dyn = static_cast<Network::JsonDynConnParamsMsg*>(add(new Network::JsonDynConnParamsMsg));
    // Copies the parameters, so changing IsPlaying on the next line leaves the player shared by
    // the login and connected-apps messages as it was.
    dyn->Params = *player->GetDynamicParams();
    dyn->Params.IsPlaying = false;
    add(new Network::JsonMsgGetRedundancyMode);
    add(new Network::JsonMsgGetRedundancyModeResult);
    static_cast<Network::JsonMsgRedundancyMode*>(add(new Network::JsonMsgRedundancyMode))->ServicesControl =
        Redundancy::ServicesControl::Active;
    add(new Network::JsonMsgRedundancyStateSubscribe);
    // All bits set: in 64 bits that is 18446744073709551615, far above 2^53, where a number kept
    // as a double would lose digits.
    static_cast<Network::JsonMsgRedundancyStateUnSubscribe*>(
        add(new Network::JsonMsgRedundancyStateUnSubscribe))
        ->HandleId = ~0ull;
    auto* event = static_cast<Network::JsonMsgRedundancyStateChangedEvent*>(
        add(new Network::JsonMsgRedundancyStateChangedEvent));
    event->State.PeerRunningState = Redundancy::ServerRunningState::Failure;
    event->State.SynchronizedFlag = true;
    auto* mail = static_cast<Network::JsonMsgMailMessage*>(add(new Network::JsonMsgMailMessage));
    mail->Mail.Body = awkward;
    // The second entry uses a handler type made by a cast from 5, to cover a value written without
    // its enumerator.
    mail->Mail.Addresses = {{HandlerType::TgBot, awkward}, {static_cast<HandlerType>(5), L"unnamed handler"}};
    add(new Network::JsonMsgRedundancyStateSubscribeResult);
    add(new Network::JsonMsgConnectionStateChanged);
    add(new Network::JsonMsgConnectionReady(true));

    dbtest::JsonToolCheck check;
    for (const auto& msg : messages) {
        const std::string kind = text::UTF16_UTF8(msg->Msg);
        JSON::Value json;
        ASSERT_TRUE(msg->Serialize(json).IsOk()) << kind;
        check.Add(kind, dbtest::Text(json));

        // The wire text reads back through the envelope; only the factory's kinds are made.
        std::wstring wire;
        ASSERT_TRUE(msg->ToString(wire).IsOk()) << kind;
        JSON::Value parsed;
        ASSERT_TRUE(JSON::Value::Parse(wire, parsed)) << kind;
        std::unique_ptr<Network::JsonMsg> received(
            Network::JsonMsg::Create(parsed, Network::GetJsonBlockMsgFactory(), nullptr));
        // Asks the factory directly whether it knows this kind; the temporary owner frees the
        // trial message at once.
        const bool factoryKind = std::unique_ptr<Network::JsonMsg>(
                                     Network::GetJsonBlockMsgFactory()->CreateJsonMsg(msg->Msg)) != nullptr;
        // Checked both ways: a known kind has to come back from its wire text, and an unknown one
        // has to give null.
        ASSERT_EQ(received != nullptr, factoryKind) << kind;
        if (received) {
            JSON::Value again;
            ASSERT_TRUE(received->Serialize(again).IsOk()) << kind;
            // For the other kinds the client id may be missing after reading, so the two texts
            // need not be equal.
            if (msg->GetClientIdUse() == Network::JsonMsgBase::ClientIdUse::WrittenAndRead) {
                EXPECT_EQ(dbtest::Text(again), dbtest::Text(json)) << kind;
            }
        }
    }
    // Makes sure that no message was left out of the batch before the tool's verdict is trusted.
    EXPECT_EQ(check.Count(), messages.size());
    EXPECT_TRUE(check.AllAccepted());
}
