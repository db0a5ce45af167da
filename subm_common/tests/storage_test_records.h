#pragma once

// Test support: small stored record types for the key-storage tests.
//
// StorageTestRecord  {"number", "text"}; refuses a "value" whose "number" is negative.
// Registered as "StorageTestRecord", "StorageTestOther" and "StorageTestThird" (three type ids
// of one record, so that tests can mix types), and "StorageTestVolatile" (not permanent).

#include <memory>
#include <string>

#include "storage/StorageValue.h"

namespace storage_test {

struct StorageTestRecord {
    int number = 0;
    std::wstring text;

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
    bool operator==(const StorageTestRecord&) const = default;
};

extern const wchar_t* const StorageTestRecordTypeId;
extern const wchar_t* const StorageTestOtherTypeId;
extern const wchar_t* const StorageTestThirdTypeId;
extern const wchar_t* const StorageTestVolatileTypeId;
// Never registered.
extern const wchar_t* const StorageTestUnregisteredTypeId;

using RecordValue = Storage::Value<StorageTestRecord, &StorageTestRecordTypeId, true>;
using OtherValue = Storage::Value<StorageTestRecord, &StorageTestOtherTypeId, true>;
using ThirdValue = Storage::Value<StorageTestRecord, &StorageTestThirdTypeId, true>;
using VolatileValue = Storage::Value<StorageTestRecord, &StorageTestVolatileTypeId, false>;
using UnregisteredValue = Storage::Value<StorageTestRecord, &StorageTestUnregisteredTypeId, true>;

// A new value of type V holding number and text.
template <class V>
std::shared_ptr<V> MakeTestValue(int number, std::wstring text = std::wstring()) {
    auto value = std::make_shared<V>();
    value->number = number;
    value->text = std::move(text);
    return value;
}

}  // namespace storage_test
