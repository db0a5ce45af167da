/*
 * Carries the set of NTP server addresses to and from a JSON array of strings under one key. The
 * set sorts and merges duplicates, so the order of an incoming array is not kept.
 */
#include "chrony_ntp/ChronyNtpServers.h"

#include "json/json_value.h"

namespace Core {

namespace {
constexpr std::wstring_view kNtpServersKey = L"NtpServers";
}

void ChronyNtpServers::GetToJson(JSON::Value& json) const {
    JSON::Value& array = json[kNtpServersKey];
    // Old content goes first, and the type is set explicitly so that an empty set still gives an
    // array.
    array.Clear();
    array.SetTypeArray();
    array.SetArraySize(servers.size());
    size_t i = 0;
    for (const std::wstring& server : servers)
        array[i++] = server;
}

bool ChronyNtpServers::SetFromJson(const JSON::Value& json) {
    const JSON::Value* member = json.FindEx(kNtpServersKey).second;
    // Without the key the current servers stay; an empty array, in contrast, clears them.
    if (member == nullptr)
        return true;
    const size_t count = member->ArraySize();  // throws for anything but an array
    // Filled apart from `servers`, so an exception on the way leaves the old set whole.
    std::set<std::wstring> read;
    for (size_t i = 0; i < count; ++i) {
        const JSON::Value& element = (*member)[i];
        // Reading ends at the first element that is not a string: ["a", 5, "b"] gives only "a".
        if (element.Type() != JSON::ObjectType_String)
            break;
        read.insert(static_cast<const std::wstring&>(element));
    }
    servers = std::move(read);
    return true;
}

}  // namespace Core
