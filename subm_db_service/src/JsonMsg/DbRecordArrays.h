#pragma once

// Array members of the database-service records and messages: lists of records, maps keyed by
// an id, id sequences and enumeration names. Internal to the library.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "JsonMsg/DbJsonRead.h"
#include "errors/ErrInfo.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon::dbjson {

// How a record type's enumeration is written and read: its name functions and the value that
// an absent, non-text or unknown name reads as.
template <class E>
struct EnumStringDescriptor {
    E ReadingDefault;
    const std::wstring& (*ToStr)(E);
    E (*FromStr)(std::wstring_view);
};

// The enumeration rule: a text member is looked up by name (unknown: the reading default);
// absent or of another JSON type: the reading default. Never throws.
template <class E>
E ReadEnum(const JSON::Value& object, std::wstring_view key, const EnumStringDescriptor<E>& names) {
    if (object.Type() != JSON::ObjectType_Object)
        return names.ReadingDefault;
    const JSON::Value* member = object.Find(key);
    if (member == nullptr || member->Type() != JSON::ObjectType_String)
        return names.ReadingDefault;
    return names.FromStr(static_cast<std::wstring_view>(*member));
}

// Makes `array` an array of one element per item, each written by `write(item, element)`.
// An empty container gives [].
template <class Container, class WriteFn>
void WriteArray(JSON::Value& array, const Container& items, WriteFn write) {
    array.SetTypeArray();
    array.SetArraySize(items.size());
    size_t i = 0;
    for (const auto& item : items)
        write(item, array[i++]);
}

// Every record of the container by its own Serialize; a record's result is not looked at
// (the records of these messages never fail).
template <class Container>
void WriteRecords(JSON::Value& array, const Container& records) {
    WriteArray(array, records, [](const auto& record, JSON::Value& element) {
        element.SetTypeObject();
        record.Serialize(element).Silent();
    });
}

// Calls `read(element)` for each element of the array member in order. The member must be an
// array: any other JSON type throws JSON::Exception.
template <class ReadFn>
void ForEachElement(const JSON::Value& array, ReadFn read) {
    const size_t count = array.ArraySize();
    for (size_t i = 0; i < count; ++i)
        read(array[i]);
}

// The record an element of a container stands for: the element itself, or a map entry's value.
struct RecordItself {
    template <class T>
    const T& operator()(const T& record) const {
        return record;
    }
};
struct MapEntryRecord {
    template <class Entry>
    const auto& operator()(const Entry& entry) const {
        return entry.second;
    }
};

// Every record into consecutive elements; the first record that fails ends the writing and its
// error is returned.
template <class Container, class Project = RecordItself>
ErrInfo WriteRecordsStopOnError(JSON::Value& array, const Container& records, Project project = {}) {
    array.SetTypeArray();
    array.SetArraySize(records.size(), JSON::ObjectType_Object);
    size_t i = 0;
    for (const auto& item : records) {
        ErrInfo written = project(item).Serialize(array[i++]);
        if (!written.IsOk())
            return written;
    }
    return ErrInfo(ERR_LOCATION);
}

// One fresh Record per element, in order, handed to `take` by move; the first record that
// fails to read ends the reading with its error (what was taken before stays). A value that is
// not an array throws JSON::Exception.
template <class Record, class TakeFn>
ErrInfo ReadRecordsStopOnError(const JSON::Value& array, TakeFn take) {
    const size_t count = array.ArraySize();
    for (size_t i = 0; i < count; ++i) {
        Record record;
        ErrInfo read = record.Deserialize(array[i]);
        if (!read.IsOk())
            return read;
        take(std::move(record));
    }
    return ErrInfo(ERR_LOCATION);
}

// Without the array member `key` fails with `missing`; otherwise appends one record per element
// in array order, each read into a fresh record whatever its reading reports. A member that is
// not an array throws JSON::Exception.
template <class Record>
ErrInfo AppendRecordList(const JSON::Value& in, std::wstring_view key, std::vector<Record>& list,
                         const wchar_t* missing) {
    ErrInfo ei(ERR_LOCATION);
    const JSON::Value* member = in.Find(key);
    if (member == nullptr)
        return ei.StrError(missing);
    list.reserve(list.size() + member->ArraySize());
    ForEachElement(*member, [&list](const JSON::Value& element) { list.emplace_back().Deserialize(element).Silent(); });
    return ei;
}

// As AppendRecordList, from an object that is dropped afterwards: each record reads its element
// with DeserializeTaking.
template <class Record>
ErrInfo AppendRecordListTaking(JSON::Value& in, std::wstring_view key, std::vector<Record>& list,
                               const wchar_t* missing) {
    ErrInfo ei(ERR_LOCATION);
    JSON::Value* member = in.Find(key);
    if (member == nullptr)
        return ei.StrError(missing);
    const size_t count = member->ArraySize();
    list.reserve(list.size() + count);
    for (size_t i = 0; i < count; ++i)
        list.emplace_back().DeserializeTaking((*member)[i]).Silent();
    return ei;
}

// Appends each element converted strictly to an unsigned 32-bit id, in array order,
// duplicates kept: an element that is not an integer in 0..4294967295 throws JSON::Exception.
inline void ReadIdArray(const JSON::Value& array, std::vector<uint32_t>& ids) {
    ids.reserve(ids.size() + array.ArraySize());
    ForEachElement(array, [&ids](const JSON::Value& element) { ids.push_back(static_cast<unsigned int>(element)); });
}

template <class Container>
void WriteIdArray(JSON::Value& array, const Container& ids) {
    WriteArray(array, ids, [](uint32_t id, JSON::Value& element) { element = id; });
}

}  // namespace MelvarDbServiceCommon::dbjson
