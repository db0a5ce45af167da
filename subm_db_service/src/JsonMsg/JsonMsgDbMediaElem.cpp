/*
 * Moves media-element queries and replies between message objects and JSON. Every method runs the
 * base step first and leaves on its failure; then the readers look up their main member, whose
 * absence is an error. Below that level the work goes to shared array and record helpers. Two
 * classes take the member name and the error text from their constructor, so one body serves
 * several message kinds.
 */
#include "JsonMsg/JsonMsgDbMediaElem.h"

#include "JsonMsg/DbRecordArrays.h"
#include "JsonMsg/OptionalMembers.h"
#include "json/json_value.h"

namespace Network {

using MelvarDbServiceCommon::dbjson::ReadOr;
namespace dbjson = MelvarDbServiceCommon::dbjson;

ErrInfo JsonMsgDbElemsFromCategory::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    JSON::Value& category = out[L"category_type"];
    category[L"type"] = CategoryType;
    category[L"name"] = CategoryName;
    return ei;
}

ErrInfo JsonMsgDbElemsFromCategory::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* category = in.Find(L"category_type");
    if (category == nullptr)
        return ei.StrError(L"Category type not found");
    // Only "category_type" itself is required: a missing "type" reads as 0 and a missing "name" as
    // empty, and the call still succeeds.
    CategoryType = ReadOr<uint32_t>(*category, L"type", 0);
    CategoryName = ReadOr<std::wstring>(*category, L"name", std::wstring());
    return ei;
}

ErrInfo JsonMsgDbElemsFromCategories::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    dbjson::WriteRecords(out[L"categories"], Categories);
    out[L"elem_max_stamp"] = ElemMaxStamp;
    return ei;
}

ErrInfo JsonMsgDbElemsFromCategories::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* categories = in.Find(L"categories");
    if (categories == nullptr)
        return ei.StrError(L"Categories type not found");
    dbjson::ForEachElement(*categories, [this](const JSON::Value& element) {
        MelvarDbServiceCommon::GapCategory category;
        // The element's own result is set aside, so one bad element does not end the list. It is
        // inserted with whatever its reading left in it.
        category.Deserialize(element).Silent();
        Categories.insert(std::move(category));
    });
    ElemMaxStamp = ReadOr<uint64_t>(in, L"elem_max_stamp", ElemMaxStamp);
    return ei;
}

ErrInfo JsonMsgDbElemsList::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        dbjson::WriteRecords(out[L"db_elems"], DbElems);
    return ei;
}

ErrInfo JsonMsgDbElemsList::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // Records are appended to DbElems, so reading twice into one message would hold both lists.
    return dbjson::AppendRecordList(in, L"db_elems", DbElems, L"Db elems not found");
}

ErrInfo JsonMsgDbElemsList::DeserializeTaking(JSON::Value& in) {
    // The base is named explicitly: a plain Deserialize call would run this class's own list
    // reading and append the elements once before the taking call below. The envelope comes first
    // because `in` is not const and the list reading may change it.
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    return dbjson::AppendRecordListTaking(in, L"db_elems", DbElems, L"Db elems not found");
}

ErrInfo JsonMsgDbIdSequence::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    // Which member is written depends on the derived kind: JsonMsgDbElemsByIds passes "elem_ids",
    // the two category kinds pass "category_ids".
    if (ei.IsOk())
        dbjson::WriteIdArray(out[_key], Ids);
    return ei;
}

ErrInfo JsonMsgDbIdSequence::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* ids = in.Find(_key);
    // Only an absent member ends here, with the text given by the derived kind. An element of the
    // wrong type throws out of ReadIdArray instead, so callers must expect both kinds of failure.
    if (ids == nullptr)
        return ei.StrError(_missing);
    dbjson::ReadIdArray(*ids, Ids);
    return ei;
}

ErrInfo JsonMsgDbModifyElemsByCategoriesResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    // The key set must be the same here and in Deserialize, or the stamps written by one side
    // would not be found by the other.
    if (ei.IsOk())
        MelvarDbServiceCommon::WriteDbMediaElemStamps(out[L"elem_stamps"], ElemStamps,
                                                      MelvarDbServiceCommon::kStampKeysCapital);
    return ei;
}

ErrInfo JsonMsgDbModifyElemsByCategoriesResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    return MelvarDbServiceCommon::ReadDbMediaElemStamps(in, L"elem_stamps", ElemStamps,
                                                        MelvarDbServiceCommon::kStampKeysCapital);
}

ErrInfo JsonMsgDbModifyDates::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    // The map becomes an array of pairs in ascending id order: 7 to 120 and 3 to 40 give
    // [{"attr_val_id":3,"max_id":40},{"attr_val_id":7,"max_id":120}].
    if (ei.IsOk())
        dbjson::WriteArray(out[_key], ModifyDates, [](const auto& entry, JSON::Value& element) {
            element[L"attr_val_id"] = entry.first;
            element[L"max_id"] = entry.second;
        });
    return ei;
}

ErrInfo JsonMsgDbModifyDates::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* dates = in.Find(_key);
    if (dates == nullptr)
        return ei.StrError(_missing);
    dbjson::ForEachElement(*dates, [this](const JSON::Value& element) {
        // An element without a readable "attr_val_id" is stored under 0, so several of them share
        // one entry and the last value stays.
        ModifyDates[ReadOr<uint32_t>(element, L"attr_val_id", 0)] = ReadOr<uint32_t>(element, L"max_id", 0);
    });
    return ei;
}

ErrInfo JsonMsgDbModifyElemsOverZyr::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    JSON::Value& filter = out[L"filter"];
    // Needed for the case without a stamp: the filter then goes out as an empty object, where the
    // reader would refuse a missing one and throw on another type.
    filter.SetTypeObject();
    // GetOptional is the writing half of the pair; SetOptional in Deserialize is the reading half.
    MelvarDbServiceCommon::GetOptional(TimeStampFrom, filter, L"time_stamp_from");
    return ei;
}

ErrInfo JsonMsgDbModifyElemsOverZyr::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* filter = in.Find(L"filter");
    if (filter == nullptr)
        return ei.StrError(L"filter not found");
    MelvarDbServiceCommon::SetOptional(TimeStampFrom, *filter, L"time_stamp_from");
    return ei;
}

}  // namespace Network
