/*
 * Gives the test record types their ids, registers four of the five at static initialization, and
 * converts their shared record to and from JSON under the same two keys, so a written record with
 * a non-negative number reads back equal.
 */
#include "storage_test_records.h"

#include "json/json_value.h"

namespace storage_test {

const wchar_t* const StorageTestRecordTypeId = L"StorageTestRecord";
const wchar_t* const StorageTestOtherTypeId = L"StorageTestOther";
const wchar_t* const StorageTestThirdTypeId = L"StorageTestThird";
const wchar_t* const StorageTestVolatileTypeId = L"StorageTestVolatile";
const wchar_t* const StorageTestUnregisteredTypeId = L"StorageTestUnregistered";

// The ids above are constant-initialized, so they already point to their strings when these
// objects are constructed.
RecordValue::AutoRegister StorageTestRecordReg;
OtherValue::AutoRegister StorageTestOtherReg;
ThirdValue::AutoRegister StorageTestThirdReg;
VolatileValue::AutoRegister StorageTestVolatileReg;

void StorageTestRecord::GetToJson(JSON::Value& json) const {
    json[L"number"] = number;
    json[L"text"] = text;
}

bool StorageTestRecord::SetFromJson(const JSON::Value& json) {
    // Kind mismatches throw from the JSON model, as real records do.
    const int n = static_cast<int>(json[L"number"]);
    // Checked before either member is assigned: -1 returns false and leaves the record as it was,
    // while 0 is accepted.
    if (n < 0)
        return false;
    number = n;
    text = static_cast<const std::wstring&>(json[L"text"]);
    return true;
}

}  // namespace storage_test
