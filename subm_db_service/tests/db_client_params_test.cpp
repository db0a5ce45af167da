// The stored parameters of the database-service client: reading partial and wrongly typed
// records, the two missing-server failures, comparison and the round trip.

#include <gtest/gtest.h>

#include "DbClient/RedundancyClientParams.h"
#include "db_test_util.h"

namespace db_client_params_test {

using MelvarDbServiceCommon::RedundancyClientParams;
using MelvarDbServiceCommon::RedundancyDoubleClientParams;

// Starting state for both tests. The two servers differ in every field, so a read or write that
// mixed up ServerA and ServerB would show. The braces fill by position: original address, peer
// address, port, secure flag.
RedundancyDoubleClientParams Filled() {
    RedundancyDoubleClientParams p;
    p.ServerA = {L"10.0.0.2", L"10.0.0.1", 9345, true};
    p.ServerB = {L"", L"10.0.1.1", 9346, false};
    p.Login = L"player";
    p.Password = L"pw";
    return p;
}

// An unreadable address becomes empty, but an unreadable port or flag keeps its old value. For
// example, 4294967296 is 2^32, one past the 32-bit unsigned range, and ServerA keeps port 9345. An
// empty array for client_b still counts as present and reads like an empty object.
TEST(DbClientParams, ReadingFollowsTheTableOfCases) {
    struct Case {
        const char* json;
        const wchar_t* error;  // null: success
        // Expected servers after the call, on failure too: with client_b missing, even the
        // client_a that is present must not alter ServerA.
        RedundancyClientParams a;
        RedundancyClientParams b;
    };
    // Every case starts from Filled(): ports and flags that cannot be read keep those values.
    const Case cases[] = {
        {R"({"client_a": {}, "client_b": {}})", nullptr, {L"", L"", 9345, true}, {L"", L"", 9346, false}},
        {R"({"client_a": {"peer_ip_addr": 5}})", L"Can`t find ClientB settings", Filled().ServerA, Filled().ServerB},
        {R"({"client_b": {}})", L"Can`t find ClientA settings", Filled().ServerA, Filled().ServerB},
        {R"({"client_a": {"peer_ip_addr": "127.0.0.1", "peer_tcp_port": "9345", "secure_tcp": 0},
             "client_b": {"orig_ip_addr": "10.9.9.9", "peer_tcp_port": 15, "secure_tcp": true}})",
         nullptr, {L"", L"127.0.0.1", 9345, true}, {L"10.9.9.9", L"", 15, true}},
        {R"({"client_a": {"peer_tcp_port": 4294967296, "secure_tcp": null}, "client_b": []})", nullptr,
         {L"", L"", 9345, true}, {L"", L"", 9346, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Rebuilt for each case, so values kept from before the read are those of Filled() and not
        // of the previous case.
        RedundancyDoubleClientParams p = Filled();
        ErrInfo ei = p.Deserialize(dbtest::Doc(c.json));
        if (c.error) {
            EXPECT_EQ(ei.GetErrorStr(), c.error);
            ei.Silent();
        } else {
            EXPECT_TRUE(ei.IsOk());
        }
        EXPECT_EQ(p.Login, L"");  // replaced before anything can fail
        EXPECT_EQ(p.Password, L"");
        EXPECT_EQ(p.ServerA, c.a);
        EXPECT_EQ(p.ServerB, c.b);
    }
}

TEST(DbClientParams, RoundTripAndComparison) {
    const RedundancyDoubleClientParams p = Filled();
    JSON::Value json;
    ASSERT_TRUE(p.Serialize(json).IsOk());
    // Compares the exact text, which pins key names, key order and the writing of an empty address
    // as "".
    EXPECT_EQ(dbtest::Text(json),
              R"({"client_a":{"orig_ip_addr":"10.0.0.2","peer_ip_addr":"10.0.0.1","peer_tcp_port":9345,"secure_tcp":true},)"
              R"("client_b":{"orig_ip_addr":"","peer_ip_addr":"10.0.1.1","peer_tcp_port":9346,"secure_tcp":false},)"
              R"("login":"player","password":"pw"})");
    RedundancyDoubleClientParams back;
    ASSERT_TRUE(back.Deserialize(json).IsOk());
    EXPECT_EQ(back, p);
    RedundancyDoubleClientParams upper = p;
    upper.ServerA.ServerAddress = L"HOST.example";
    RedundancyDoubleClientParams lower = p;
    lower.ServerA.ServerAddress = L"host.example";
    // The addresses differ only in letter case, so comparison must be case-sensitive. EXPECT_NE
    // exercises operator!=, and the next line checks operator== separately.
    EXPECT_NE(upper, lower);
    EXPECT_FALSE(upper == lower);
}

}  // namespace db_client_params_test
