#pragma once

// One network interface as the network monitor records it. This is the small form the service
// core needs for its stored network state (index, name, kernel flags and MTU with their JSON
// form); the network monitor extends it with types, states and addresses.

#include <string>

namespace JSON {
class Value;
}

namespace Network {

struct NetInterface {
    int index = 0;          // kernel interface index
    std::string name;       // kernel interface name, UTF-8
    unsigned int flags = 0; // kernel interface flags (IFF_*)
    unsigned int mtu = 0;

    bool IsUp() const noexcept { return (flags & 0x1u) != 0; }

    // Writes {"Index", "Name", "Flags", "MTU"} into json.
    void GetToJson(JSON::Value& json) const;
    // False (interface untouched) when json is not an object; a member that is missing or of
    // another kind reads as its default: "Index" -1, the others empty or 0.
    bool SetFromJson(const JSON::Value& json);
};

}  // namespace Network
