#pragma once

// The vocabulary of the redundant server pair A and B: which services a host runs, its role in
// the pair, its operation mode and the state of a redundancy connection, each with a two-way
// name table. To-text functions never fail (a value outside the table has a fixed name);
// from-text functions compare exactly and map any other text to a fixed fallback.

#include <cstdint>
#include <optional>
#include <string>

namespace Redundancy {

enum class ServicesControl : uint32_t { Inactive = 0, Standby = 1, Active = 2 };
enum class RedundancyRole : uint32_t { A = 0, B = 1 };
enum class ServerRunningMode : uint32_t { Offline = 0, Standalone = 1, Redundancy = 2 };
enum class RedundancyConnectionState : uint32_t {
    StateDisconnected = 0,
    StateConnectSent = 1,
    WaitConnect = 2,
    StateConnected = 3,
};
// A command of the redundancy control; the core carries it unchanged.
using RedundancyControlCmd = uint32_t;

// "Invalid" above 2; any other text gives Inactive.
const std::wstring& ServicesControl2Str(ServicesControl value);
ServicesControl Str2ServicesControl(const std::wstring& text);
// 1 gives "B", every other value "A"; exactly "B" gives B, every other text A.
const std::wstring& RedundancyRole2Str(RedundancyRole value);
RedundancyRole Str2RedundancyRole(const std::wstring& text);
// "A" or "B"; nothing for any other text.
std::optional<RedundancyRole> Str2RedundancyRoleOpt(const std::wstring& text);
// "Invalid" above 2; any other text gives Offline.
const std::wstring& ServerOpMode2Str(ServerRunningMode value);
ServerRunningMode Str2ServerOpMode(const std::wstring& text);
// "UnknownConnState" above 3; any other text gives StateDisconnected.
const std::wstring& RedundancyConnState2Str(RedundancyConnectionState value);
RedundancyConnectionState Str2RedundancyConnState(const std::wstring& text);

}  // namespace Redundancy
