#pragma once

// User attributes of a media element: a named, numbered list of values (categories, artists,
// authors or any attribute the database defines), each value with its database id, its text and
// the phonogram type it belongs to. Values are shared, never copied: an owner that hands a value
// object in sees later changes made through any other owner.
//
// JSON reading is lenient member by member: a missing or mistyped "ID", "Name" or "Value" reads
// as 0 or the empty text. Only an attribute read from a JSON value that is not an object throws
// JSON::Exception.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media-elem-types.h"

namespace JSON {
class Value;
}

namespace media::impl {
class ElemJsonOut;
}

namespace media {

class IDbMediaElemLoader;

enum class PredefinedAttribute : uint32_t {
    Categories = 1,
    Artists = 2,
    Authors = 3,
};

// "Categories", "Artists", "Authors"; the empty text for any other number.
const std::wstring& PredefinedAttributeToString(PredefinedAttribute attr);
// Exact, case-sensitive; 0 for any other text.
PredefinedAttribute StringToPredefinedAttributeString(const std::wstring& name);

// Calls fn for each element of an array in order, or once with any other value itself.
void ComplexJsonEnumerator(const JSON::Value& value, const std::function<void(const JSON::Value&)>& fn);

class UserAttributeValue {
public:
    UserAttributeValue() = default;
    explicit UserAttributeValue(std::wstring name) : _name(std::move(name)) {}
    UserAttributeValue(uint32_t id, std::wstring name) : _id(id), _name(std::move(name)) {}
    UserAttributeValue(uint32_t id, std::wstring name, PhonoElemType type)
        : _id(id), _name(std::move(name)), _type(type) {}

    uint32_t GetId() const { return _id; }
    void SetId(uint32_t id) { _id = id; }
    const std::wstring& GetName() const { return _name; }
    void SetName(const std::wstring& name) { _name = name; }
    PhonoElemType GetType() const { return _type; }
    void SetType(PhonoElemType type) { _type = type; }

    // "ID" and "Name"; the type is not written.
    void GetToJson(JSON::Value& json) const;
    // The same into the element model's text writer.
    void GetToJson(impl::ElemJsonOut json) const;
    // Id and name, 0 and empty when missing or mistyped or when json is no object; always true.
    bool SetFromJson(const JSON::Value& json);
    // Columns "attrib_vals_id", "attrib_vals_name" (UTF-8) and "attrib_vals_type".
    void SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader);

private:
    uint32_t _id = 0;
    std::wstring _name;
    PhonoElemType _type = PhonoElemType::Undefined;
};

using UserAttributeValuePtr = std::shared_ptr<UserAttributeValue>;

class UserAttribute {
public:
    UserAttribute() = default;
    UserAttribute(uint32_t id, std::wstring name) : _id(id), _name(std::move(name)) {}

    uint32_t GetId() const { return _id; }
    const std::wstring& GetName() const { return _name; }
    const std::vector<UserAttributeValuePtr>& GetValues() const { return _values; }

    // Every overload appends; none checks for duplicates.
    void AddValue(const UserAttributeValuePtr& value);
    // One value named by the whole text (not split).
    void AddValue(const std::wstring& name);
    // The values of "Values" (one object or an array), or else the ";"-separated names of the
    // string "Value". Throws JSON::Exception when json is no object.
    void AddValue(const JSON::Value& json);
    // One value from the loader's current row.
    void AddValue(const std::shared_ptr<IDbMediaElemLoader>& loader);
    // Removes the first value whose name matches exactly (case-sensitive).
    void RemoveValue(const std::wstring& name);

    // "ID", "Name" and, when there are values, "Values": one object, or an array for several.
    void GetToJson(JSON::Value& json) const;
    void GetToJson(impl::ElemJsonOut json) const;
    // Id, name and the values of json, appended; always true. Throws JSON::Exception when json
    // is no object.
    bool SetFromJson(const JSON::Value& json);
    // Columns "attribs_id", "attribs_name" (UTF-8) and one value of the same row.
    void SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader);

private:
    uint32_t _id = 0;
    std::wstring _name;
    std::vector<UserAttributeValuePtr> _values;
};

using UserAttributePtr = std::shared_ptr<UserAttribute>;

std::shared_ptr<UserAttribute> CreateUserAttribute(uint32_t id, const std::wstring& name);
std::shared_ptr<UserAttribute> CreateUserAttribute(const JSON::Value& json);
std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(const std::wstring& name);
std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(uint32_t id, const std::wstring& name);
std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(const std::wstring& name, PhonoElemType type);
std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(uint32_t id, const std::wstring& name,
                                                             PhonoElemType type);
std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(const JSON::Value& json);
std::shared_ptr<UserAttributeValue> CreateCategory(const std::wstring& name, PhonoElemType type);
std::shared_ptr<UserAttributeValue> CreateCategoryFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader);

}  // namespace media
