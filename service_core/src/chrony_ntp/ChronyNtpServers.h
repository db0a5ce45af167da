#pragma once

// The NTP servers of chrony's configuration as the REST API shows and changes them:
// {"NtpServers": ["a", "b"]}.

#include <set>
#include <string>

namespace JSON {
class Value;
}

namespace Core {

struct ChronyNtpServers {
    // Server addresses, sorted by code point and free of duplicates.
    std::set<std::wstring> servers;

    // Writes the member "NtpServers": an array of the addresses in the set's order.
    void GetToJson(JSON::Value& json) const;
    // A missing "NtpServers" leaves the set as it is. Otherwise the set becomes the string
    // elements before the first element that is not a string. A member that is not an array
    // throws JSON::Exception. Returns true.
    bool SetFromJson(const JSON::Value& json);
};

}  // namespace Core
