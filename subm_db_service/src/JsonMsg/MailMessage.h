#pragma once

// A notice that the database service forwards to people: sender, kind, subject and body, and
// the addresses with the channel that delivers to each.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace JSON {
class Value;
}

namespace MelvarDbServiceCommon {

// No undefined entry: an unknown name reads as Email.
enum class HandlerType : uint32_t { Email = 0, TgBot = 1 };

// The value's name; the empty text for a value without one.
const std::wstring& HandlerTypeToStr(HandlerType value);
// Exact, case-sensitive match; any other text gives Email.
HandlerType StrToHandlerType(std::wstring_view name);

class MessageAddress {
public:
    void GetToJson(JSON::Value& json) const;
    // A member that is absent or not a string keeps its value. Always true; a value that is
    // not an object throws JSON::Exception.
    bool SetFromJson(const JSON::Value& json);

    bool operator==(const MessageAddress&) const = default;

    HandlerType Handler = HandlerType::Email;
    std::wstring Address;
};

class MailMessage {
public:
    // Every member; "Addresses" is always written, empty or not.
    void GetToJson(JSON::Value& json) const;
    // Texts and type read as empty or 0 when absent or mistyped; the address list is replaced.
    // Always true; "Addresses" that is not an array, or an element that is not an object,
    // throws JSON::Exception.
    bool SetFromJson(const JSON::Value& json);

    bool operator==(const MailMessage&) const = default;

    std::wstring SenderDescription;
    uint32_t MessageType = 0;
    std::wstring Theme;
    std::wstring Body;
    std::vector<MessageAddress> Addresses;
};

}  // namespace MelvarDbServiceCommon
