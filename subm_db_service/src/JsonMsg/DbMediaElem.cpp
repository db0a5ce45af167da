/*
 * Converts media elements, their stamps and the Zyr filter to and from JSON objects. Plain members
 * go through ReadOr or ConvertOr, so reading into a used object resets what the JSON lacks, while
 * the filter's optional members go through SetOptional. Lists and maps are cleared by their owner
 * first, because the shared array readers only add to what they are given. A missing array member
 * is the one failure reported through ErrInfo; the other paths return success or throw.
 */
#include "JsonMsg/DbMediaElem.h"

#include <string_view>
#include <type_traits>

#include "JsonMsg/DbRecordArrays.h"
#include "JsonMsg/OptionalMembers.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon {

using dbjson::ReadOr;

// The initializers are positional (id, stamp, deleted, archive) and all of one type, so swapped
// strings would still compile and silently exchange members.
const DbMediaElemStampKeys kStampKeysLowerCase{L"id", L"stamp", L"deleted", L"archive"};
const DbMediaElemStampKeys kStampKeysCapital{L"Id", L"Stamp", L"Deleted", L"Archive"};

ErrInfo DbMediaElem::Serialize(JSON::Value& out) const {
    out[L"elem_id"] = ElemId;
    out[L"time_stamp"] = TimeStamp;
    out[L"deleted"] = Deleted;
    out[L"elem_json"] = ElemJson;
    return ErrInfo(ERR_LOCATION);
}

namespace {

// Replies carry thousands of elements: the members are found in one walk over the object, and
// with `Object` non-const the text is moved out of it.
template <class Object>
void ReadDbMediaElem(DbMediaElem& elem, Object& in) {
    // Kept in ascending order for FindSorted; found[] uses the same positions, so a new key shifts
    // the indexes below and changes the count of 4.
    static constexpr std::wstring_view kKeys[] = {L"deleted", L"elem_id", L"elem_json", L"time_stamp"};
    Object* found[4];
    in.FindSorted(kKeys, 4, found);
    using dbjson::ConvertOr;
    elem.ElemId = ConvertOr<uint32_t>(found[1], 0);
    elem.TimeStamp = ConvertOr<uint64_t>(found[3], 0);
    elem.Deleted = ConvertOr<bool>(found[0], false);
    // Object is deduced as const JSON::Value from Deserialize, which drops this branch at compile
    // time, since TakeString modifies the value it empties.
    if constexpr (!std::is_const_v<Object>) {
        if (found[2] != nullptr && found[2]->Type() == JSON::ObjectType_String) {
            elem.ElemJson = found[2]->TakeString();
            return;
        }
    }
    // Copies the text for a const source; for a mutable one it is reached only when the member is
    // absent or not a string, and gives empty text.
    elem.ElemJson = ConvertOr<std::wstring>(found[2], std::wstring());
}

}  // namespace

ErrInfo DbMediaElem::Deserialize(const JSON::Value& in) {
    ReadDbMediaElem(*this, in);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo DbMediaElem::DeserializeTaking(JSON::Value& in) {
    ReadDbMediaElem(*this, in);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ZyrMediaElemInfo::Serialize(JSON::Value& out) const {
    out[L"elem_id"] = ElemId;
    out[L"time_stamp"] = TimeStamp;
    out[L"zyr_owner"] = ZyrOwner;
    out[L"zyr_elem_id"] = ZyrElemId;
    out[L"zyr_time_stamp"] = ZyrTimeStamp;
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ZyrMediaElemInfo::Deserialize(const JSON::Value& in) {
    ElemId = ReadOr<uint32_t>(in, L"elem_id", 0);
    TimeStamp = ReadOr<uint64_t>(in, L"time_stamp", 0);
    ZyrOwner = ReadOr<std::wstring>(in, L"zyr_owner", std::wstring());
    ZyrElemId = ReadOr<uint32_t>(in, L"zyr_elem_id", 0);
    ZyrTimeStamp = ReadOr<uint64_t>(in, L"zyr_time_stamp", 0);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ZyrMediaElemStamps::Serialize(JSON::Value& out) const {
    out[L"zyr_owner"] = ZyrOwner;
    dbjson::WriteRecords(out[L"elem_stamps"], ElemStamps);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ZyrMediaElemStamps::Deserialize(const JSON::Value& in) {
    ZyrOwner = ReadOr<std::wstring>(in, L"zyr_owner", std::wstring());
    // AppendRecordList appends, so old entries must go first; when "elem_stamps" is missing the
    // list therefore stays empty, with the owner already replaced.
    ElemStamps.clear();
    return dbjson::AppendRecordList(in, L"elem_stamps", ElemStamps, L"ElemStamps not found");
}

ErrInfo ElemZyrFilter::Serialize(JSON::Value& out) const {
    GetOptional(ZyrOwner, out, L"zyr_owner");
    GetOptional(CategoryName, out, L"category_name");
    GetOptional(TimeStampFrom, out, L"time_stamp_from");
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ElemZyrFilter::Deserialize(const JSON::Value& in) {
    // A member of the wrong type throws here, leaving the filter members read before it already
    // set.
    SetOptional(ZyrOwner, in, L"zyr_owner");
    SetOptional(CategoryName, in, L"category_name");
    SetOptional(TimeStampFrom, in, L"time_stamp_from");
    return ErrInfo(ERR_LOCATION);
}

void WriteDbMediaElemStamps(JSON::Value& array, const std::map<uint32_t, DbMediaElemStamp>& stamps,
                            const DbMediaElemStampKeys& keys) {
    dbjson::WriteArray(array, stamps, [&keys](const auto& entry, JSON::Value& element) {
        element[keys.Id] = entry.first;
        element[keys.Stamp] = entry.second.Stamp;
        element[keys.Deleted] = entry.second.Deleted;
        element[keys.Archive] = entry.second.Archive;
    });
}

ErrInfo ReadDbMediaElemStamps(const JSON::Value& object, const wchar_t* member,
                              std::map<uint32_t, DbMediaElemStamp>& stamps, const DbMediaElemStampKeys& keys) {
    ErrInfo ei(ERR_LOCATION);
    const JSON::Value* array = object.Find(member);
    if (array == nullptr)
        return ei.StrError(L"Stamps type not found");
    dbjson::ForEachElement(*array, [&](const JSON::Value& element) {
        // Assigning through operator[] lets the later duplicate win: ids 5, 7, 5 leave two
        // entries, with 5 holding the third element's values. An element without a readable id is
        // stored under 0. Entries already in the map stay, so callers wanting only the new stamps
        // clear it first.
        stamps[ReadOr<uint32_t>(element, keys.Id, 0)] = DbMediaElemStamp{
            ReadOr<uint64_t>(element, keys.Stamp, 0),
            ReadOr<bool>(element, keys.Deleted, false),
            ReadOr<bool>(element, keys.Archive, false),
        };
    });
    return ei;
}

ErrInfo DbMediaElemStampsOverZyr::Serialize(JSON::Value& out) const {
    out[L"zyr_owner"] = ZyrOwner;
    WriteDbMediaElemStamps(out[L"media_elem_stamps"], MediaElemStamps, kStampKeysLowerCase);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo DbMediaElemStampsOverZyr::Deserialize(const JSON::Value& in) {
    ZyrOwner = ReadOr<std::wstring>(in, L"zyr_owner", std::wstring());
    MediaElemStamps.clear();
    return ReadDbMediaElemStamps(in, L"media_elem_stamps", MediaElemStamps, kStampKeysLowerCase);
}

}  // namespace MelvarDbServiceCommon
