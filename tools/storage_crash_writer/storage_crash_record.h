#pragma once

// The record that the storage crash writer stores, shared with the test that reads its folder.

#include <cstdint>
#include <string>

#include "json/json_value.h"
#include "storage/StorageValue.h"

namespace storage_crash_writer {

struct CrashRecord {
    int64_t number = 0;
    std::wstring text;

    void GetToJson(JSON::Value& json) const {
        json[L"number"] = static_cast<long>(number);
        json[L"text"] = text;
    }
    bool SetFromJson(const JSON::Value& json) {
        number = static_cast<long>(json[L"number"]);
        text = static_cast<const std::wstring&>(json[L"text"]);
        return true;
    }
};

inline const wchar_t* const CrashRecordTypeId = L"CrashRecord";
using CrashValue = Storage::Value<CrashRecord, &CrashRecordTypeId, true>;

}  // namespace storage_crash_writer
