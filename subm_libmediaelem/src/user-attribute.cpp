/*
 * Moves user attributes and their values between memory, JSON and database rows. An attribute
 * reads its own id and name, then leaves the rest to an AddValue overload, which builds value
 * objects and fills them from the same JSON or row. Reading appends to the value list, so an
 * attribute read twice holds the values of both reads. Writing goes through two templates that
 * serve both JSON::Value and the element model's text writer, so the two outputs keep one shape.
 */
#include "user-attribute.h"

#include "_libmediaelem-init.h"
#include "db-media-elem-loader.h"
#include "elem-json-write.h"
#include "fs/path_helpers.h"
#include "json/json_value.h"
#include "text/EnumConvert.h"
#include "text/text_conv.h"

namespace media {

namespace {

const impl::LibraryInitTerm user_attribute_library_holder;

// Built on first use, so that the statics of any file may ask for a name, and never freed, so
// that it still answers while they are destroyed. Read-only once built.
const cmn::EnumConvert& PredefinedAttrNameTable() {
    // The numbers repeat those of PredefinedAttribute, so a new enumerator needs its entry here
    // too.
    static const cmn::EnumConvert* const table = new cmn::EnumConvert({
        {1, L"Categories"},
        {2, L"Artists"},
        {3, L"Authors"},
    });
    return *table;
}

template <class Json>
void UserAttributeValueToJson(const UserAttributeValue& value, Json& json) {
    json[L"ID"] = value.GetId();
    json[L"Name"] = value.GetName();
}

// The shape of "Values" follows the count: one value gives an object such as
// {"ID":4,"Name":"Rock"}, two give an array of such objects, and none leaves the member untouched.
// AddValue reads both shapes back.
template <class Json>
void UserAttributeWrite(const UserAttribute& attribute, Json& json) {
    const std::vector<UserAttributeValuePtr>& values = attribute.GetValues();
    json[L"ID"] = attribute.GetId();
    json[L"Name"] = attribute.GetName();
    if (values.size() == 1) {
        auto&& member = json[L"Values"];
        member.Clear();
        UserAttributeValueToJson(*values.front(), member);
    } else if (values.size() > 1) {
        auto&& member = json[L"Values"];
        member.Clear();
        member.ReserveArray(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            auto&& entry = member[i];
            UserAttributeValueToJson(*values[i], entry);
        }
    }
}

}  // namespace

const std::wstring& PredefinedAttributeToString(PredefinedAttribute attr) {
    return PredefinedAttrNameTable().ToName(attr);
}

PredefinedAttribute StringToPredefinedAttributeString(const std::wstring& name) {
    return PredefinedAttrNameTable().ToValue(name, PredefinedAttribute{});
}

void ComplexJsonEnumerator(const JSON::Value& value, const std::function<void(const JSON::Value&)>& fn) {
    // Tested before anything else so that an empty fn throws even for an empty array, where no
    // call would be made.
    if (!fn)
        throw std::bad_function_call();
    if (value.Type() != JSON::ObjectType_Array) {
        fn(value);
        return;
    }
    size_t count = value.ArraySize();
    for (size_t i = 0; i < count; ++i)
        fn(value[i]);
}

// ---- UserAttributeValue

void UserAttributeValue::GetToJson(JSON::Value& json) const {
    UserAttributeValueToJson(*this, json);
}

void UserAttributeValue::GetToJson(impl::ElemJsonOut json) const {
    UserAttributeValueToJson(*this, json);
}

// The type is not touched: a fresh value keeps Undefined, a reused one its former type.
bool UserAttributeValue::SetFromJson(const JSON::Value& json) {
    _id = json.TryGet<unsigned int>(L"ID", 0u);
    _name = json.TryGet<std::wstring>(L"Name", std::wstring());
    return true;
}

void UserAttributeValue::SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader) {
    _id = static_cast<uint32_t>(loader->GetInt("attrib_vals_id", 0));
    _name = text::UTF8_UTF16(loader->GetString("attrib_vals_name", std::string()));
    _type = static_cast<PhonoElemType>(loader->GetInt("attrib_vals_type", 0));
}

// ---- UserAttribute

void UserAttribute::AddValue(const UserAttributeValuePtr& value) {
    // The pointer must not be null: writing and RemoveValue dereference entries without a test.
    _values.push_back(value);
}

void UserAttribute::AddValue(const std::wstring& name) {
    _values.push_back(std::make_shared<UserAttributeValue>(name));
}

void UserAttribute::AddValue(const JSON::Value& json) {
    // "Values" wins whenever it is present, even as an empty array, and "Value" is then ignored.
    // An entry that is no object still appends a value, with id 0 and an empty name.
    if (const JSON::Value* values = json.Find(L"Values")) {
        ComplexJsonEnumerator(*values, [this](const JSON::Value& item) {
            auto value = std::make_shared<UserAttributeValue>();
            value->SetFromJson(item);
            _values.push_back(std::move(value));
        });
        return;
    }
    // Only names come this way: "Rock;Pop" gives two values, both with id 0 and type Undefined.
    for (std::wstring& piece : fs::SplitPath(json.TryGet<std::wstring>(L"Value", std::wstring()), L';'))
        _values.push_back(std::make_shared<UserAttributeValue>(std::move(piece)));
}

// Appends even when the row's value columns yield only defaults.
void UserAttribute::AddValue(const std::shared_ptr<IDbMediaElemLoader>& loader) {
    auto value = std::make_shared<UserAttributeValue>();
    value->SetFromDb(loader);
    _values.push_back(std::move(value));
}

void UserAttribute::RemoveValue(const std::wstring& name) {
    for (auto it = _values.begin(); it != _values.end(); ++it) {
        if ((*it)->GetName() == name) {
            // Erasing invalidates the iterator, so the search ends here; with the names A, B, A,
            // removing A leaves B, A.
            _values.erase(it);
            return;
        }
    }
}

void UserAttribute::GetToJson(JSON::Value& json) const { UserAttributeWrite(*this, json); }

void UserAttribute::GetToJson(impl::ElemJsonOut json) const { UserAttributeWrite(*this, json); }

bool UserAttribute::SetFromJson(const JSON::Value& json) {
    _id = json.TryGet<unsigned int>(L"ID", 0u);
    _name = json.TryGet<std::wstring>(L"Name", std::wstring());
    // Runs last and is the step that throws when json is no object; id and name are then already 0
    // and empty, while values added earlier remain.
    AddValue(json);
    return true;
}

void UserAttribute::SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader) {
    _id = static_cast<uint32_t>(loader->GetInt("attribs_id", 0));
    _name = text::UTF8_UTF16(loader->GetString("attribs_name", std::string()));
    AddValue(loader);
}

// ---- factories

std::shared_ptr<UserAttribute> CreateUserAttribute(uint32_t id, const std::wstring& name) {
    return std::make_shared<UserAttribute>(id, name);
}

std::shared_ptr<UserAttribute> CreateUserAttribute(const JSON::Value& json) {
    auto attr = std::make_shared<UserAttribute>();
    return attr->SetFromJson(json) ? attr : nullptr;
}

std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(const std::wstring& name) {
    return std::make_shared<UserAttributeValue>(name);
}

std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(uint32_t id, const std::wstring& name) {
    return std::make_shared<UserAttributeValue>(id, name);
}

std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(const std::wstring& name, PhonoElemType type) {
    return std::make_shared<UserAttributeValue>(0, name, type);
}

std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(uint32_t id, const std::wstring& name,
                                                             PhonoElemType type) {
    return std::make_shared<UserAttributeValue>(id, name, type);
}

// Unlike an attribute, a value accepts a json that is no object and comes back with id 0 and an
// empty name.
std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(const JSON::Value& json) {
    auto value = std::make_shared<UserAttributeValue>();
    return value->SetFromJson(json) ? value : nullptr;
}

// A category is an ordinary value with id 0; nothing here ties it to the Categories attribute.
std::shared_ptr<UserAttributeValue> CreateCategory(const std::wstring& name, PhonoElemType type) {
    return CreateUserAttributeValue(name, type);
}

std::shared_ptr<UserAttributeValue> CreateCategoryFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader) {
    auto value = std::make_shared<UserAttributeValue>();
    value->SetFromDb(loader);
    return value;
}

}  // namespace media
