/*
 * Checks how stored values become JSON text and return from it, how a type id selects the builder
 * that makes a value, and how typed reads filter a key storage. Reading goes from text through the
 * type id to a registered builder, which makes the object that the "value" part then fills. The
 * builder registry is static and so shared by the whole test process: a test that changes it has
 * to put it back before it ends. Outputs are preset to marker texts, so that an untouched output
 * can be told from one that was emptied.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "json/json_value.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "storage/StorageValue.h"
#include "storage_test_records.h"

using storage_test::MakeTestValue;
using storage_test::RecordValue;
using storage_test::StorageTestRecord;

namespace storage_value_test {

// Reaches the registry's protected entry points.
struct RegistryAccess : Storage::ValueBase {
    using ValueBase::_RegisterValueBuilder;
    using ValueBase::_UnregisterValueBuilder;
};

// A value of the record type id whose builder says which registration made it.
struct FirstBuilt : RecordValue {
    // The raw pointer passes ownership to whoever asked for the value; the registry test takes it
    // into a unique_ptr.
    static ValueBase* Build() {
        auto* v = new FirstBuilt();
        v->text = L"first";
        return v;
    }
};
struct SecondBuilt : RecordValue {
    static ValueBase* Build() {
        auto* v = new SecondBuilt();
        v->text = L"second";
        return v;
    }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a parse
// error the caller goes on with whatever json holds, and the test is already marked as failed.
JSON::Value ParseJsonText(const wchar_t* text) {
    JSON::Value json;
    EXPECT_TRUE(JSON::Value::Parse(std::wstring_view(text), json)) << text;
    return json;
}


TEST(StorageValue, SerializeWritesKeyTypeValueInKeyOrderAndReadsBack) {
    auto value = MakeTestValue<RecordValue>(7, L"n\u00e4me");
    const std::wstring key = L"a/b:c";
    const std::string text = value->Serialize(&key);
    // The slash in the key is written as \/ and the one wide character U+00E4 becomes the two
    // UTF-8 bytes c3 a4. The m after \xa4 is no hex digit, so the escape ends there; a letter from
    // a to f in its place would be swallowed by it.
    EXPECT_EQ(text, "{\"key\":\"a\\/b:c\",\"type\":\"StorageTestRecord\",\"value\":{\"number\":7,\"text\":\"n\xc3\xa4me\"}}");
    // A null key pointer leaves the "key" member out altogether instead of writing an empty one.
    EXPECT_EQ(value->Serialize(nullptr), "{\"type\":\"StorageTestRecord\",\"value\":{\"number\":7,\"text\":\"n\xc3\xa4me\"}}");

    std::wstring readKey = L"untouched";
    std::unique_ptr<Storage::ValueBase> back = Storage::ValueBase::CreateNewValueFromString(text, &readKey);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(readKey, key);
    auto* typed = dynamic_cast<RecordValue*>(back.get());
    ASSERT_NE(typed, nullptr);
    // The casts compare only the plain record data of the two values, not the value objects around
    // it.
    EXPECT_EQ(static_cast<const StorageTestRecord&>(*typed), static_cast<const StorageTestRecord&>(*value));
    EXPECT_TRUE(typed->IsPermanent());

    // Without a "key" the key output becomes empty.
    readKey = L"untouched";
    ASSERT_NE(Storage::ValueBase::CreateNewValueFromString(value->Serialize(nullptr), &readKey), nullptr);
    EXPECT_EQ(readKey, L"");

    // Deserialize fills an object that already exists, and the "key" member still in the text does
    // not disturb it.
    RecordValue viaDeserialize;
    EXPECT_TRUE(viaDeserialize.Deserialize(text));
    EXPECT_EQ(viaDeserialize.number, 7);
}

// All rows but the first carry the key "k" and an otherwise usable form, so a reader that stored
// the key before it had finished the value would be caught here.
TEST(StorageValue, CreateFromJsonFailureRowsLeaveKeyUntouched) {
    struct Row {
        const char* name;
        const wchar_t* json;
    };
    const Row rows[] = {
        {"not an object", L"[1,2]"},
        {"no type", L"{\"key\":\"k\",\"value\":{\"number\":1,\"text\":\"\"}}"},
        {"type is a number", L"{\"key\":\"k\",\"type\":5,\"value\":{\"number\":1,\"text\":\"\"}}"},
        {"type is empty", L"{\"key\":\"k\",\"type\":\"\",\"value\":{\"number\":1,\"text\":\"\"}}"},
        {"unregistered type", L"{\"key\":\"k\",\"type\":\"StorageTestUnregistered\",\"value\":{\"number\":1,\"text\":\"\"}}"},
        {"empty form", L"{\"key\":\"k\",\"type\":\"StorageTestRecord\"}"},
        {"record refuses", L"{\"key\":\"k\",\"type\":\"StorageTestRecord\",\"value\":{\"number\":-1,\"text\":\"\"}}"},
        {"record throws on kind", L"{\"key\":\"k\",\"type\":\"StorageTestRecord\",\"value\":{\"number\":\"1\",\"text\":\"\"}}"},
        {"value not an object", L"{\"key\":\"k\",\"type\":\"StorageTestRecord\",\"value\":null}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::wstring key = L"untouched";
        // A null result is also expected when the record throws, as with the text "1" for a
        // number: the exception has to be caught on the way, or it would fail the test.
        EXPECT_EQ(Storage::ValueBase::CreateNewValueFromJson(ParseJsonText(row.json), &key), nullptr);
        EXPECT_EQ(key, L"untouched");
    }
    std::wstring key = L"untouched";
    // Here the text itself is not valid JSON. The key is not reset between rounds because no round
    // may change it.
    for (const char* broken : {"", "{", "{\"type\":\"StorageTestRecord\",", "not json"}) {
        EXPECT_EQ(Storage::ValueBase::CreateNewValueFromString(broken, &key), nullptr) << broken;
        EXPECT_EQ(key, L"untouched");
    }
}

TEST(StorageValue, SetJsonValueOfAnotherTypeLeavesRecordUnchanged) {
    auto value = MakeTestValue<RecordValue>(3, L"kept");
    EXPECT_FALSE(value->SetJsonValue(
        ParseJsonText(L"{\"type\":\"StorageTestOther\",\"value\":{\"number\":9,\"text\":\"new\"}}")));
    // A missing type is refused just like a foreign one.
    EXPECT_FALSE(value->SetJsonValue(ParseJsonText(L"{\"value\":{\"number\":9,\"text\":\"new\"}}")));
    EXPECT_EQ(value->number, 3);
    EXPECT_EQ(value->text, L"kept");
    // The same payload under the right type is accepted, which shows that the type alone caused
    // the refusals above.
    EXPECT_TRUE(value->SetJsonValue(
        ParseJsonText(L"{\"type\":\"StorageTestRecord\",\"value\":{\"number\":9,\"text\":\"new\"}}")));
    EXPECT_EQ(value->number, 9);
}

TEST(StorageValue, EmptyFormsAndTypeAndKeyExtraction) {
    JSON::Value empty;
    // The type id comes before the key in the arguments, while the text has the key first, since
    // members are written in name order.
    Storage::ValueBase::GetEmptyJsonValue(empty, L"T", L"K");
    EXPECT_EQ(empty.GetString(), L"{\"key\":\"K\",\"type\":\"T\"}");
    EXPECT_TRUE(Storage::ValueBase::IsValueEmpty(empty));
    // Empty means that the "value" member is absent; a member holding null still counts as
    // present. In the next check the outer array has no such member itself, although its element
    // does.
    EXPECT_FALSE(Storage::ValueBase::IsValueEmpty(ParseJsonText(L"{\"type\":\"T\",\"value\":null}")));
    EXPECT_TRUE(Storage::ValueBase::IsValueEmpty(ParseJsonText(L"[{\"value\":1}]")));

    std::wstring typeId = L"x", key = L"y";
    // A key that is not a string gives an empty key, not "3", and the type is still read.
    Storage::ValueBase::GetTypeIdAndKey(ParseJsonText(L"{\"type\":\"T\",\"key\":3}"), typeId, key);
    EXPECT_EQ(typeId, L"T");
    EXPECT_EQ(key, L"");
}

// Registering an id again replaces its builder instead of stacking it: after two registrations a
// single removal leaves nothing, and FirstBuilt does not come back.
TEST(StorageValue, RegistryLastRegistrationWinsAndOneUnregisterRemoves) {
    const wchar_t* const typeId = L"StorageValueRegistryProbe";
    EXPECT_EQ(Storage::ValueBase::CreateNewValue(typeId), nullptr);
    RegistryAccess::_RegisterValueBuilder(typeId, &FirstBuilt::Build);
    RegistryAccess::_RegisterValueBuilder(typeId, &SecondBuilt::Build);
    std::unique_ptr<Storage::ValueBase> made = Storage::ValueBase::CreateNewValue(typeId);
    ASSERT_NE(dynamic_cast<SecondBuilt*>(made.get()), nullptr);
    RegistryAccess::_UnregisterValueBuilder(typeId);
    EXPECT_EQ(Storage::ValueBase::CreateNewValue(typeId), nullptr);
    RegistryAccess::_UnregisterValueBuilder(typeId);  // absent: nothing happens
    // A null builder may be registered; creating a value then gives null, as for an unknown id.
    RegistryAccess::_RegisterValueBuilder(typeId, nullptr);
    EXPECT_EQ(Storage::ValueBase::CreateNewValue(typeId), nullptr);
    RegistryAccess::_UnregisterValueBuilder(typeId);
}

TEST(StorageValue, CloneAndCreateNewValueGoThroughTheRegisteredBuilder) {
    auto original = MakeTestValue<RecordValue>(11, L"orig");
    std::shared_ptr<RecordValue> copy = original->Clone();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), original.get());
    EXPECT_EQ(copy->number, 11);
    EXPECT_EQ(copy->GetTypeId(), L"StorageTestRecord");

    // The builder decides the dynamic type.
    const wchar_t* const typeId = storage_test::StorageTestRecordTypeId;
    RegistryAccess::_RegisterValueBuilder(typeId, &SecondBuilt::Build);
    std::shared_ptr<RecordValue> made = RecordValue::CreateNewValue();
    // Has to stay an EXPECT: a failing ASSERT would leave the test before the next line restores
    // the record's own builder, and later tests would get SecondBuilt objects.
    EXPECT_NE(std::dynamic_pointer_cast<SecondBuilt>(made), nullptr);
    RegistryAccess::_RegisterValueBuilder(typeId, &RecordValue::UserValueBuilder);

    EXPECT_FALSE(storage_test::UnregisteredValue::CreateNewValue());
    // Clone needs the builder too, so even a live object yields an empty pointer when its type is
    // not registered.
    EXPECT_FALSE(MakeTestValue<storage_test::UnregisteredValue>(1)->Clone());
}

TEST(StorageValue, OperationInfoIdentifiesEachOperation) {
    // The set drops duplicates, so 100 system operations and one plain one must leave 101 ids.
    std::set<std::wstring> ids;
    for (int i = 0; i < 100; ++i) {
        auto op = Storage::OperationInfo::CreateSystem(L"X");
        EXPECT_EQ(op->userName, L"System");
        EXPECT_EQ(op->operationName, L"X");
        EXPECT_EQ(op->extra, L"");
        EXPECT_EQ(op->operationId.size(), 35u);
        ids.insert(op->operationId);
    }
    auto plain = Storage::OperationInfo::Create();
    EXPECT_EQ(plain->userName, L"");
    ids.insert(plain->operationId);
    EXPECT_EQ(ids.size(), 101u);
    // Equal addresses show that both calls return a reference to the same string, not to a fresh
    // one.
    EXPECT_EQ(&Storage::OperationInfo::GetSystemUserName(), &Storage::OperationInfo::GetSystemUserName());
}

TEST(StorageValue, TypedGetAndEnumerateSkipOtherTypes) {
    auto storage = Storage::CreateKeyStorage();
    storage->SetValue(L"a", MakeTestValue<RecordValue>(1), nullptr);
    storage->SetValue(L"b", MakeTestValue<storage_test::OtherValue>(2), nullptr);
    storage->SetValue(L"c", MakeTestValue<RecordValue>(3), nullptr);

    ASSERT_TRUE(storage->GetValue<RecordValue>(L"a"));
    EXPECT_EQ(storage->GetValue<RecordValue>(L"a")->number, 1);
    // A value of another type reads as empty, exactly like a missing key.
    EXPECT_FALSE(storage->GetValue<RecordValue>(L"b"));
    EXPECT_FALSE(storage->GetValue<RecordValue>(L"missing"));

    std::wstring seen;
    // Returning true asks for the next value. Key b holds another type and is passed over, so the
    // visits add "a1" and then "c3".
    EXPECT_TRUE(storage->EnumerateValues<RecordValue>([&](const std::wstring& key, RecordValue::ConstPtr v) {
        seen += key + std::to_wstring(v->number);
        return true;
    }));
    EXPECT_EQ(seen, L"a1c3");
    // A callback that returns false makes the whole enumeration return false. With ThirdValue
    // below nothing matches, so its callback never runs and the result stays true.
    EXPECT_FALSE(storage->EnumerateValues<RecordValue>([](const std::wstring&, RecordValue::ConstPtr) { return false; }));
    EXPECT_TRUE(storage->EnumerateValues<storage_test::ThirdValue>(
        [](const std::wstring&, storage_test::ThirdValue::ConstPtr) { return false; }));
}

}  // namespace storage_value_test
