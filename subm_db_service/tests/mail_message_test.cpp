/*
 * Checks how a mail message and its addresses go to JSON and back. Unlike the settings and login
 * records, reading here returns true on success and throws for a malformed address list. Reading a
 * whole message resets members the JSON lacks, whereas reading a single address into an existing
 * object keeps them.
 */
#include <gtest/gtest.h>

#include "JsonMsg/MailMessage.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon;

TEST(MailMessage, WritesEveryMemberAndAlwaysTheAddressArray) {
    MailMessage mail;
    mail.SenderDescription = L"Player 7";
    mail.MessageType = 3;
    mail.Theme = L"Silence";
    mail.Body = L"No audio since 10:02 \"Main\"";
    JSON::Value empty;
    mail.GetToJson(empty);
    EXPECT_EQ(
        dbtest::Text(empty),
        R"({"Addresses":[],"Body":"No audio since 10:02 \"Main\"","MessageType":3,"SenderDescription":"Player 7",)"
        R"("Theme":"Silence"})");

    mail.Addresses = {{HandlerType::TgBot, L"@ops"}, {HandlerType::Email, L"ops@example.org"}};
    JSON::Value json;
    mail.GetToJson(json);
    EXPECT_EQ(
        dbtest::Text(json[L"Addresses"]),
        R"([{"Address":"@ops","HandlerType":"TgBot"},{"Address":"ops@example.org","HandlerType":"Email"}])");
    // Comparing whole messages covers the order of the addresses as well as their contents.
    MailMessage back;
    EXPECT_TRUE(back.SetFromJson(json));
    EXPECT_EQ(back, mail);
}

TEST(MailMessage, ReadingDefaultsAndHandlerNames) {
    MailMessage mail;
    // Old values are put in first, so the checks below prove a reset: the absent type becomes 0,
    // the mistyped theme becomes empty and the old address disappears.
    mail.MessageType = 9;
    mail.Theme = L"old";
    mail.Addresses.push_back({HandlerType::TgBot, L"old"});
    EXPECT_TRUE(mail.SetFromJson(dbtest::Doc(
        R"({"Theme":1,"Addresses":[{"HandlerType":"TgBot","Address":"a"},{"Address":"b"},{"HandlerType":"tgbot"},)"
        R"({"HandlerType":1,"Address":2}]})")));
    EXPECT_EQ(mail.MessageType, 0u);
    EXPECT_EQ(mail.Theme, L"");
    // Only the exact name "TgBot" selects that handler. A missing name, "tgbot" and the number 1
    // all give Email, and the entries stay in the list even with an empty address.
    const std::vector<MessageAddress> expected{{HandlerType::TgBot, L"a"},
                                               {HandlerType::Email, L"b"},
                                               {HandlerType::Email, L""},
                                               {HandlerType::Email, L""}};
    EXPECT_EQ(mail.Addresses, expected);

    EXPECT_TRUE(mail.SetFromJson(dbtest::Doc("{}")));
    EXPECT_TRUE(mail.Addresses.empty());

    EXPECT_EQ(HandlerTypeToStr(static_cast<HandlerType>(2)), L"");
    EXPECT_EQ(StrToHandlerType(L"TgBot"), HandlerType::TgBot);
    EXPECT_EQ(StrToHandlerType(L"Sms"), HandlerType::Email);

    // A single address keeps what the JSON does not give.
    MessageAddress address{HandlerType::TgBot, L"@keep"};
    EXPECT_TRUE(address.SetFromJson(dbtest::Doc(R"({"HandlerType":5})")));
    EXPECT_EQ(address, (MessageAddress{HandlerType::TgBot, L"@keep"}));

    // The list must be an array of objects; an object, a string or an array holding a number
    // throws instead of being skipped.
    for (const char* bad : {R"({"Addresses":{}})", R"({"Addresses":[1]})", R"({"Addresses":"x"})"}) {
        MailMessage target;
        EXPECT_THROW(target.SetFromJson(dbtest::Doc(bad)), JSON::Exception) << bad;
    }
}
