/*
 * Feeds JSON texts to the brain's configuration and to the network interface record, and checks
 * what the objects hold afterwards. Configuration is compared through its getters, so a missing or
 * unusable setting shows up as its default. Both stored-value types are also written out and read
 * back, which shows that the written form carries the effective settings and the interfaces. The
 * records differ in strictness: a configuration accepts JSON that is not an object, while the
 * network state throws on one that is not an array.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "BaseBrainConfig.h"
#include "NetworkState.h"
#include "json/json_value.h"

namespace brain_config_test {

JSON::Value BrainConfigJson(const wchar_t* text) {
    JSON::Value json;
    EXPECT_TRUE(JSON::Value::Parse(std::wstring_view(text), json)) << text;
    return json;
}

// The defaulted comparison covers all six fields, so one EXPECT_EQ checks a whole row.
struct EffectiveConfig {
    bool networkMonitor;
    bool operationLog;
    unsigned retentionDays;
    unsigned long totalBytes;
    unsigned watchDog;
    bool ignoreReadFailure;
    bool operator==(const EffectiveConfig&) const = default;
};

EffectiveConfig Effective(const Core::BaseBrainConfig& c) {
    return EffectiveConfig{c.GetNetworkMonitorEnabled(),      c.GetOperationLogEnabled(), c.GetOperationLogRetentionDays(),
                           c.GetOperationLogTotalBytesLimit(), c.GetWatchDogTimeoutSec(), c.GetIgnoreStorageReadFailure()};
}


TEST(BaseBrainConfig, PartialAndIllTypedJsonFallsBackToDefaults) {
    const EffectiveConfig defaults{true, false, 365, 0, 0, false};
    struct Row {
        const wchar_t* json;
        EffectiveConfig expected;
    };
    // Numbers must fit their setting: -5 is negative and 4294967296 is 2^32, one more than 32 bits
    // hold, so both fall back to 365 and 0. A switch takes the number 1 as true, but a string,
    // null or array leaves its default. An unknown name is ignored.
    const Row rows[] = {
        {L"{}", defaults},
        {L"[]", defaults},
        {L"17", defaults},
        {L"{\"WatchDogTimeoutSec\":30}", {true, false, 365, 0, 30, false}},
        {L"{\"OperationLogRetentionDays\":\"30\"}", defaults},
        {L"{\"OperationLogRetentionDays\":-5,\"WatchDogTimeoutSec\":4294967296}", defaults},
        {L"{\"OperationLogEnabled\":\"yes\",\"IgnoreStorageReadFailure\":null,\"NetworkMonitorEnabled\":[]}", defaults},
        {L"{\"OperationLogEnabled\":1,\"NetworkMonitorEnabled\":false,\"Unknown\":3}", {false, true, 365, 0, 0, false}},
        {L"{\"OperationLogEnabled\":true,\"OperationLogRetentionDays\":7,\"OperationLogTotalBytesLimit\":1048576,"
         L"\"WatchDogTimeoutSec\":60,\"IgnoreStorageReadFailure\":true,\"NetworkMonitorEnabled\":false}",
         {false, true, 7, 1048576, 60, true}},
    };
    for (const Row& row : rows) {
        // Copying wide characters one by one into a narrow string works because the row texts are
        // ASCII.
        SCOPED_TRACE(std::string(row.json, row.json + wcslen(row.json)));
        Core::BaseBrainConfig config;
        config.SetWatchDogTimeoutSec(99);  // a setting read before is dropped when missing now
        EXPECT_TRUE(config.SetFromJson(BrainConfigJson(row.json)));
        EXPECT_EQ(Effective(config), row.expected);
    }
}

TEST(BaseBrainConfig, WritesAllSixSettingsAndFollowsReplacedDefaults) {
    Core::BaseBrainConfigValue value;
    ASSERT_TRUE(value.SetFromJson(BrainConfigJson(L"{\"WatchDogTimeoutSec\":30}")));
    const std::wstring key = Core::BaseBrainConfigTypeId;
    // All six settings are written although the JSON named one, the others with their current
    // defaults.
    EXPECT_EQ(value.Serialize(&key),
              "{\"key\":\"BaseBrainConfig\",\"type\":\"BaseBrainConfig\",\"value\":{\"IgnoreStorageReadFailure\":false,"
              "\"NetworkMonitorEnabled\":true,\"OperationLogEnabled\":false,\"OperationLogRetentionDays\":365,"
              "\"OperationLogTotalBytesLimit\":0,\"WatchDogTimeoutSec\":30}}");

    Core::DefaultBaseBrainConfig other;
    other.OperationLogRetentionDays = 10;
    other.WatchDogTimeoutSec = 5;
    value.SetDefaultValues(other);
    // Retention was never set, so it follows the new default from 365 to 10.
    EXPECT_EQ(value.GetOperationLogRetentionDays(), 10u);
    EXPECT_EQ(value.GetWatchDogTimeoutSec(), 30u);  // the stored setting stays

    // The registered builder reads the stored form back.
    std::wstring readKey;
    auto back = Storage::ValueBase::CreateNewValueFromString(value.Serialize(&key), &readKey);
    auto* typed = dynamic_cast<Core::BaseBrainConfigValue*>(back.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(readKey, L"BaseBrainConfig");
    EXPECT_EQ(typed->GetOperationLogRetentionDays(), 10u);  // written explicitly, so now stored
    EXPECT_TRUE(typed->IsPermanent());
}

TEST(NetworkState, ReadsInterfacesByNameAndSkipsRefusedElements) {
    Core::NetworkState state;
    // Put in before reading, to show that SetFromJson adds to the map and does not clear it.
    state.interfaces[L"keep"].name = "keep";
    EXPECT_TRUE(state.SetFromJson(BrainConfigJson(
        L"[{\"Index\":2,\"Name\":\"eth0\",\"Flags\":4163,\"MTU\":1500,\"Addresses\":[]},"
        L" 5,"
        L" {\"Index\":3,\"Name\":\"eth0\",\"Flags\":1,\"MTU\":9000,\"Addresses\":[]},"
        L" {\"Index\":4,\"Name\":\"gone\"},"
        L" {\"Index\":1,\"Name\":\"l\u00f6\",\"Addresses\":[]}]")));
    ASSERT_EQ(state.interfaces.size(), 3u);
    EXPECT_EQ(state.interfaces.at(L"eth0").index, 3);  // the later one wins
    EXPECT_EQ(state.interfaces.at(L"eth0").mtu, 9000u);
    EXPECT_EQ(state.interfaces.at(L"l\u00f6").name, "l\xc3\xb6");
    EXPECT_TRUE(state.interfaces.count(L"keep"));

    Core::NetworkStateValue value(state);
    Core::NetworkStateValue back;
    EXPECT_TRUE(back.Deserialize(value.Serialize(nullptr)));
    EXPECT_EQ(back.interfaces.size(), 3u);
    // The surviving eth0 has Flags 1, which is the IFF_UP bit.
    EXPECT_TRUE(back.interfaces.at(L"eth0").IsUp());

    // Not an array: the record throws, the stored value refuses the form.
    EXPECT_THROW(state.SetFromJson(BrainConfigJson(L"{}")), JSON::Exception);
    EXPECT_FALSE(back.SetJsonValue(BrainConfigJson(L"{\"type\":\"NetworkState\",\"value\":{}}")));
}

}  // namespace brain_config_test
