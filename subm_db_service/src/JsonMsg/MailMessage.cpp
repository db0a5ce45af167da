/*
 * Converts mail notices and their addresses to and from JSON, with the delivery channel written as
 * a name from a small table. A notice resets the fields it does not find, whereas a single address
 * keeps them, so the two readers behave differently on a reused object.
 */
#include "JsonMsg/MailMessage.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"
#include "text/EnumConvert.h"

namespace MelvarDbServiceCommon {

namespace {

const cmn::EnumConvert kHandlerTypeNames({
    {static_cast<int64_t>(HandlerType::Email), L"Email"},
    {static_cast<int64_t>(HandlerType::TgBot), L"TgBot"},
});

// A JSON::Exception of the same kind as the document model's own.
[[noreturn]] void ThrowMailNotObject() {
    throw JSON::Exception("access object{} item for non-object object");
}

}  // namespace

const std::wstring& HandlerTypeToStr(HandlerType value) {
    return kHandlerTypeNames.ToName(value);
}

HandlerType StrToHandlerType(std::wstring_view name) {
    return kHandlerTypeNames.ToValue(name, HandlerType::Email);
}

void MessageAddress::GetToJson(JSON::Value& json) const {
    json[L"HandlerType"] = HandlerTypeToStr(Handler);
    json[L"Address"] = Address;
}

bool MessageAddress::SetFromJson(const JSON::Value& json) {
    // Tested before the first assignment, so a value that is not an object leaves the address
    // unchanged.
    if (json.Type() != JSON::ObjectType_Object)
        ThrowMailNotObject();
    // Going through a local text lets an absent or non-text member leave Handler alone. Text that
    // is present always sets it: "tgbot" differs from "TgBot" in case, matches no entry and gives
    // Email.
    std::wstring name;
    if (json.GetTry(name, L"HandlerType"))
        Handler = StrToHandlerType(name);
    json.GetTry(Address, L"Address");
    return true;
}

void MailMessage::GetToJson(JSON::Value& json) const {
    json[L"SenderDescription"] = SenderDescription;
    json[L"MessageType"] = MessageType;
    json[L"Theme"] = Theme;
    json[L"Body"] = Body;
    JSON::Value& addresses = json[L"Addresses"];
    // With no addresses the loop writes nothing, and this call alone makes the member an array.
    addresses.SetTypeArray();
    for (size_t i = 0; i < Addresses.size(); ++i)
        Addresses[i].GetToJson(addresses[i]);
}

bool MailMessage::SetFromJson(const JSON::Value& json) {
    if (json.Type() != JSON::ObjectType_Object)
        ThrowMailNotObject();
    SenderDescription = dbjson::ReadOr<std::wstring>(json, L"SenderDescription", std::wstring());
    MessageType = dbjson::ReadOr<uint32_t>(json, L"MessageType", 0u);
    Theme = dbjson::ReadOr<std::wstring>(json, L"Theme", std::wstring());
    Body = dbjson::ReadOr<std::wstring>(json, L"Body", std::wstring());
    // Emptied before the lookup, so an absent member gives an empty list. If an element throws,
    // the addresses read before it remain in the list.
    Addresses.clear();
    const JSON::Value* addresses = json.Find(L"Addresses");
    if (addresses != nullptr) {
        const size_t count = addresses->ArraySize();
        Addresses.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // A new object for each element, because SetFromJson keeps what it does not find: a
            // reused one would pass the previous channel on to an element without "HandlerType".
            MessageAddress address;
            address.SetFromJson((*addresses)[i]);
            Addresses.push_back(std::move(address));
        }
    }
    return true;
}

}  // namespace MelvarDbServiceCommon
