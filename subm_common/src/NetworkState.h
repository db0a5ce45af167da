#pragma once

// The state of the machine's network interfaces, kept by the network controller in the key
// storage under the type id and key "NetworkState": interfaces by name.

#include <string>
#include <unordered_map>

#include "network/NetInterface.h"
#include "storage/StorageValue.h"

namespace Core {

struct NetworkState {
    // Interface name (its UTF-8 name converted) to interface.
    std::unordered_map<std::wstring, Network::NetInterface> interfaces;

    // An array with one element per interface, in the map's order.
    void GetToJson(JSON::Value& json) const;
    // Stores every element the interface accepts under its name, replacing an entry of that
    // name; entries the array does not name stay. Elements that are refused or throw are
    // skipped. A value that is not an array throws JSON::Exception.
    bool SetFromJson(const JSON::Value& json);
};

// "NetworkState": the record's type id, also the key it is stored under.
extern const wchar_t* const NetworkStateTypeId;
using NetworkStateValue = Storage::Value<NetworkState, &NetworkStateTypeId, true>;

}  // namespace Core
