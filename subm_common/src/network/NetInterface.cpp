#include "network/NetInterface.h"

#include "json/json_value.h"
#include "text/text_conv.h"

namespace Network {

void NetInterface::GetToJson(JSON::Value& json) const {
    json[L"Index"] = index;
    json[L"Name"] = text::UTF8_UTF16(name);
    json[L"Flags"] = flags;
    json[L"MTU"] = mtu;
}

bool NetInterface::SetFromJson(const JSON::Value& json) {
    if (json.Type() != JSON::ObjectType_Object)
        return false;
    index = json.TryGet<int>(L"Index", -1);
    name = text::UTF16_UTF8(json.TryGet<std::wstring>(L"Name", std::wstring()));
    flags = json.TryGet<unsigned int>(L"Flags", 0u);
    mtu = json.TryGet<unsigned int>(L"MTU", 0u);
    return true;
}

}  // namespace Network
