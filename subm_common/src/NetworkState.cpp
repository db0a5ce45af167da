/*
 * Converts the interface map to a JSON array and merges such an array back into it, element by
 * element.
 */
#include "NetworkState.h"

#include <exception>

#include "json/json_value.h"
#include "text/text_conv.h"

namespace Core {

const wchar_t* const NetworkStateTypeId = L"NetworkState";
NetworkStateValue::AutoRegister NetworkStateReg;

void NetworkState::GetToJson(JSON::Value& json) const {
    json.Clear();
    json.SetTypeArray();
    json.SetArraySize(interfaces.size());
    size_t i = 0;
    for (const auto& entry : interfaces) {
        entry.second.GetToJson(json[i]);
        ++i;
    }
}

bool NetworkState::SetFromJson(const JSON::Value& json) {
    const size_t count = json.ArraySize();
    for (size_t i = 0; i < count; ++i) {
        // A fresh object for each element, so one refused halfway leaves nothing behind in the map
        // or in the next element.
        Network::NetInterface iface;
        try {
            if (!iface.SetFromJson(json[i]))
                continue;
        } catch (const std::exception&) {
            continue;
        }
        // The move takes place only in the assignment, after the key has been made from the name.
        interfaces[text::UTF8_UTF16(iface.name)] = std::move(iface);
    }
    return true;
}

}  // namespace Core
