/*
 * Translates the enums of the server pair to names and back through arrays in which a name's index
 * is the enum's number. Two templates serve three of the enums, while the role has its own
 * functions because an unknown value must read as A. Names are returned by reference to strings of
 * this file, so callers need not copy them.
 */
#include "redundancy/OstrandServerRedundancyTypes.h"

#include <array>
#include <cstddef>

namespace Redundancy {

namespace {

// Built before main and never changed: readable from any thread.
const std::array<std::wstring, 3> kServicesControlNames{L"Inactive", L"Standby", L"Active"};
// The order is part of the meaning: a new enum value needs its name at the same index.
const std::array<std::wstring, 2> kRedundancyRoleNames{L"A", L"B"};
const std::array<std::wstring, 3> kServerRunningModeNames{L"Offline", L"Standalone", L"Redundancy"};
const std::array<std::wstring, 4> kConnectionStateNames{L"StateDisconnected", L"StateConnectSent", L"WaitConnect",
                                                        L"StateConnected"};
const std::wstring kRedundancyInvalidName = L"Invalid";
const std::wstring kUnknownConnStateName = L"UnknownConnState";

// The cast to unsigned makes one comparison enough: value 7 with three names gives other. That
// string is returned by reference, so it must outlive the call; a temporary would dangle.
template <class E, size_t N>
const std::wstring& RedundancyTypeName(const std::array<std::wstring, N>& names, E value, const std::wstring& other) {
    const auto index = static_cast<uint32_t>(value);
    return index < N ? names[index] : other;
}

// Turns the index of the first equal name back into the enum: Standby is found at 1 and gives
// ServicesControl::Standby, while standby in lower case gives the fallback.
template <class E, size_t N>
E RedundancyTypeValue(const std::array<std::wstring, N>& names, const std::wstring& text, E fallback) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == text)
            return static_cast<E>(i);
    return fallback;
}

}  // namespace

const std::wstring& ServicesControl2Str(ServicesControl value) {
    return RedundancyTypeName(kServicesControlNames, value, kRedundancyInvalidName);
}

ServicesControl Str2ServicesControl(const std::wstring& text) {
    return RedundancyTypeValue(kServicesControlNames, text, ServicesControl::Inactive);
}

const std::wstring& RedundancyRole2Str(RedundancyRole value) {
    return value == RedundancyRole::B ? kRedundancyRoleNames[1] : kRedundancyRoleNames[0];
}

RedundancyRole Str2RedundancyRole(const std::wstring& text) {
    return text == kRedundancyRoleNames[1] ? RedundancyRole::B : RedundancyRole::A;
}

// For callers that must tell a real A from unreadable text: for X this gives nothing, where
// Str2RedundancyRole gives A.
std::optional<RedundancyRole> Str2RedundancyRoleOpt(const std::wstring& text) {
    if (text == kRedundancyRoleNames[0])
        return RedundancyRole::A;
    if (text == kRedundancyRoleNames[1])
        return RedundancyRole::B;
    return std::nullopt;
}

const std::wstring& ServerOpMode2Str(ServerRunningMode value) {
    return RedundancyTypeName(kServerRunningModeNames, value, kRedundancyInvalidName);
}

ServerRunningMode Str2ServerOpMode(const std::wstring& text) {
    return RedundancyTypeValue(kServerRunningModeNames, text, ServerRunningMode::Offline);
}

const std::wstring& RedundancyConnState2Str(RedundancyConnectionState value) {
    return RedundancyTypeName(kConnectionStateNames, value, kUnknownConnStateName);
}

RedundancyConnectionState Str2RedundancyConnState(const std::wstring& text) {
    return RedundancyTypeValue(kConnectionStateNames, text, RedundancyConnectionState::StateDisconnected);
}

}  // namespace Redundancy
