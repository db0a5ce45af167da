/*
 * Lets a test decide what the authentication store finds when it asks for a database client.
 * TwoServers starts the scripted servers and connects a client; once ready is true, the test
 * passes that client to ClientAccess::Set. Until then GetNetClient returns null and the store
 * works from its record.
 */
#pragma once

// Test support for the authentication store: the client access the store asks, the test
// password key, and two stand-in database-service servers (tools/db_service_standin.py) with a
// client logged in to both.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Auth/PasswordHash.h"
#include "DbClient/IDoubleServerDbClient.h"
#include "JsonMsg/CustomLoginParameters.h"
#include "db_standin_process.h"
#include "web/INetworkClientAccess.h"

namespace auth_test_util {

using namespace std::chrono_literals;

class ClientAccess : public Core::INetworkClientAccess {
public:
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> GetNetClient() const override {
        // Set may swap the client while a store asks for it on another thread. The returned copy
        // shares ownership, so a call in progress keeps its client.
        std::lock_guard<std::mutex> lock(_mutex);
        return _client;
    }
    void Set(std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client) {
        std::lock_guard<std::mutex> lock(_mutex);
        _client = std::move(client);
    }

private:
    mutable std::mutex _mutex;
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> _client;
};

inline MelvarDbServiceCommon::PasswordCodeKey TestPasswordKey() {
    MelvarDbServiceCommon::PasswordCodeKey key;
    // Gives 32 different bytes, 3, 10, 17 and so on up to 31 * 7 + 3 = 220, so none overflows.
    for (uint8_t i = 0; i < 32; ++i)
        key.Key.push_back(static_cast<uint8_t>(i * 7 + 3));
    key.Mask = 0x5A;
    key.IsSet = true;
    return key;
}

// Two database-service servers, A active and B on standby, and a client logged in to both.
class TwoServers {
public:
    explicit TwoServers(const std::string& replies)
        : a("{\"redundancy_mode\":\"Active\",\"db_connected\":true,\"replies\":" + replies + "}"),
          b("{\"redundancy_mode\":\"Standby\",\"db_connected\":true,\"replies\":" + replies + "}") {
        MelvarDbServiceCommon::RedundancyDoubleClientParams params;
        params.ServerA.ServerAddress = L"127.0.0.1";
        params.ServerA.ServerPort = a.Port();
        params.ServerB.ServerAddress = L"127.0.0.1";
        params.ServerB.ServerPort = b.Port();
        params.Login = L"player";
        params.Password = L"pw";
        client = MelvarDbServiceCommon::CreateDoubleServerDbClient(
            params,
            MelvarDbServiceCommon::CreateDefaultLoginParameters(L"studio",
                                                                MelvarDbServiceCommon::ClientType::VuvaveZiredo),
            L"Player-1", {3000ms, 3000ms});
        // The client is started only if both servers came up. The wait is for A alone, so B may
        // still be connecting when ready is true.
        ready = a.Ok() && b.Ok() && client->Start() &&
                dbtest::WaitUntil([&] { return client->IsConnected(Redundancy::RedundancyRole::A); }, 20000ms);
    }
    ~TwoServers() { client->Stop(); }
    // Kills the servers but leaves the client in place, so the store still has one that no longer
    // gets answers.
    void Stop() {
        a.Kill();
        b.Kill();
    }

    dbtest::DbStandIn a;
    dbtest::DbStandIn b;
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client;
    bool ready = false;
};

}  // namespace auth_test_util
