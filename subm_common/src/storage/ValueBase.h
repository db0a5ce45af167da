#pragma once

// A stored record: the polymorphic base of every value kept in a key storage, its JSON form
// {"type", "key", "value"} and the process-wide registry of value builders that makes an empty
// value of a type id (needed when values are read back from files).

#include <memory>
#include <string>

namespace JSON {
class Value;
}

namespace Storage {

class ValueBase {
public:
    // Makes a new value of one type with its record default-constructed; the caller owns it.
    using ValueBuilder = ValueBase* (*)();

    virtual ~ValueBase() = default;

    const std::wstring& GetTypeId() const noexcept { return _typeId; }
    // Whether the value belongs on disk; the key storage itself ignores it.
    virtual bool IsPermanent() const = 0;

    // Clears out and writes {"type", "key" (only when key is not null), "value"}.
    void GetJsonValue(JSON::Value& out, const std::wstring* key) const;
    // Reads the record from a JSON form of this value's own type. False, with the record
    // untouched, when json is not an object or names another type; false when the record
    // refuses its "value" member, which is missing, or throws while reading it.
    bool SetJsonValue(const JSON::Value& json);
    // The JSON form as compact UTF-8 text; empty when the record cannot be written.
    std::string Serialize(const std::wstring* key) const;
    // Parses UTF-8 text and applies SetJsonValue.
    bool Deserialize(const std::string& text);

    // A new value of the registered type id; null when nothing is registered under it. The
    // record types of this library are registered before the first look-up, whether or not
    // their object files were linked for their own sake.
    static std::unique_ptr<ValueBase> CreateNewValue(const wchar_t* typeId);
    // A new value made and filled from a JSON form; null when "type" is missing or not a
    // text, not registered, or the record refuses the form. On success the "key" text (empty
    // when absent) goes to key, when given; on failure key is left untouched.
    static std::unique_ptr<ValueBase> CreateNewValueFromJson(const JSON::Value& json, std::wstring* key);
    // As CreateNewValueFromJson from UTF-8 text; null when the text does not parse.
    static std::unique_ptr<ValueBase> CreateNewValueFromString(const std::string& text, std::wstring* key);

    // Clears out and writes the form of an empty value: "type" and "key" only.
    static void GetEmptyJsonValue(JSON::Value& out, const std::wstring& typeId, const std::wstring& key);
    // True when json has no "value" member, and when json is not an object.
    static bool IsValueEmpty(const JSON::Value& json);
    // Copies the "type" and "key" texts out; each is empty when missing or not a text.
    static void GetTypeIdAndKey(const JSON::Value& json, std::wstring& typeId, std::wstring& key);

protected:
    explicit ValueBase(const wchar_t* typeId) : _typeId(typeId) {}
    ValueBase(const ValueBase&) = default;
    ValueBase& operator=(const ValueBase&) = default;

    virtual void _GetUserJsonValue(JSON::Value& out) const = 0;
    virtual bool _SetUserJsonValue(const JSON::Value& json) = 0;

    // The last registration of a type id wins. Builders are registered during static
    // initialisation and removed at exit; the registry is not locked.
    static void _RegisterValueBuilder(const wchar_t* typeId, ValueBuilder builder);
    static void _UnregisterValueBuilder(const wchar_t* typeId);
    // Registers the record types of this library that are not registered yet. An AutoRegister
    // object runs only when its object file is linked, which a static library does only for a
    // program that names something else of that file.
    static void _RegisterBuiltInValueBuilders();
    static bool _HasValueBuilder(const wchar_t* typeId);
    // Parses the whole UTF-8 text into out; false on a syntax error or an incomplete text.
    static bool _StringToJsonValue(const std::string& text, JSON::Value& out);

private:
    std::wstring _typeId;
};

}  // namespace Storage
