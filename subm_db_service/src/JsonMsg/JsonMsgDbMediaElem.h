#pragma once

// Messages with which a client asks the database service for media elements and their
// modification stamps, and the service's replies. Id sequences ("category_ids", "elem_ids")
// are read strictly (JSON::Exception for an element that is not an unsigned 32-bit integer);
// element lists and stamp maps read each member leniently. Reading adds to what the message
// holds: the client and the factory always read into a new message.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Filler/GapFillerSettings.h"
#include "JsonMsg/DbMediaElem.h"
#include "JsonMsg/JsonMsgRecordForms.h"

namespace Network {

// The category named by its type and name ("category_type": {"type", "name"}). Reading
// without "category_type" fails with "Category type not found".
class JsonMsgDbElemsFromCategory : public JsonMsgBase {
public:
    JsonMsgDbElemsFromCategory() : JsonMsgBase(L"select_db_elems_from_category") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint32_t CategoryType = 0;
    std::wstring CategoryName;
};

// Categories (first of several equal ids kept) and the largest stamp the client holds.
// Reading without "categories" fails with "Categories type not found"; an unreadable
// "elem_max_stamp" keeps its value.
class JsonMsgDbElemsFromCategories : public JsonMsgBase {
public:
    JsonMsgDbElemsFromCategories() : JsonMsgBase(L"select_db_elems_from_categories") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::set<MelvarDbServiceCommon::GapCategory> Categories;  // "categories"
    uint64_t ElemMaxStamp = 0;                                // "elem_max_stamp"
};

// Elements ("db_elems"), in array order; "Db elems not found" without the member.
class JsonMsgDbElemsList : public JsonMsgBase {
public:
    using JsonMsgBase::JsonMsgBase;
    ErrInfo Serialize(JSON::Value& out) const override;
    // Both readings final: a kind that read otherwise would have to change both.
    ErrInfo Deserialize(const JSON::Value& in) final;
    ErrInfo DeserializeTaking(JSON::Value& in) final;

    std::vector<MelvarDbServiceCommon::DbMediaElem> DbElems;
};

class JsonMsgDbElemsFromCategoryResult : public JsonMsgDbElemsList {
public:
    JsonMsgDbElemsFromCategoryResult() : JsonMsgDbElemsList(L"select_db_elems_result") {}
};

class JsonMsgDbElemsByIdsResult : public JsonMsgDbElemsList {
public:
    JsonMsgDbElemsByIdsResult() : JsonMsgDbElemsList(L"select_db_elems_by_ids_result") {}
};

class JsonMsgDbElemsFromCategoriesByIdsResult : public JsonMsgDbElemsList {
public:
    JsonMsgDbElemsFromCategoriesByIdsResult() : JsonMsgDbElemsList(L"select_db_elems_from_category_by_cat_ids_result") {}
};

// An id sequence under one key, in the caller's order, duplicates kept; the kind's own text
// when the member is absent.
class JsonMsgDbIdSequence : public JsonMsgBase {
public:
    JsonMsgDbIdSequence(std::wstring kind, const wchar_t* key, const wchar_t* missing)
        : JsonMsgBase(std::move(kind)), _key(key), _missing(missing) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::vector<uint32_t> Ids;

private:
    const wchar_t* _key;
    const wchar_t* _missing;
};

class JsonMsgDbModifyElemsByCategories : public JsonMsgDbIdSequence {
public:
    JsonMsgDbModifyElemsByCategories()
        : JsonMsgDbIdSequence(L"select_db_modify_elems_by_categories", L"category_ids", L"Categories type not found") {}
};

class JsonMsgDbElemsByIds : public JsonMsgDbIdSequence {
public:
    JsonMsgDbElemsByIds() : JsonMsgDbIdSequence(L"select_db_elems_by_ids", L"elem_ids", L"Elem ids type not found") {}
};

class JsonMsgDbElemsFromCategoriesByIds : public JsonMsgDbIdSequence {
public:
    JsonMsgDbElemsFromCategoriesByIds()
        : JsonMsgDbIdSequence(L"select_db_elems_from_category_by_cat_ids", L"category_ids",
                              L"Category ids type not found") {}
};

// Stamps by element id under "elem_stamps", with the capitalised keys "Id", "Stamp",
// "Deleted", "Archive"; "Stamps type not found" without the member.
class JsonMsgDbModifyElemsByCategoriesResult : public JsonMsgBase {
public:
    JsonMsgDbModifyElemsByCategoriesResult() : JsonMsgBase(L"select_db_modify_elems_by_categories_result") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::map<uint32_t, MelvarDbServiceCommon::DbMediaElemStamp> ElemStamps;
};

// Category id ("attr_val_id") to the value the client holds ("max_id"), under one key; a
// repeated id takes the later value.
class JsonMsgDbModifyDates : public JsonMsgBase {
public:
    JsonMsgDbModifyDates(std::wstring kind, const wchar_t* key, const wchar_t* missing)
        : JsonMsgBase(std::move(kind)), _key(key), _missing(missing) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::map<uint32_t, uint32_t> ModifyDates;

private:
    const wchar_t* _key;
    const wchar_t* _missing;
};

class JsonMsgDbModifyDatesByCategories : public JsonMsgDbModifyDates {
public:
    JsonMsgDbModifyDatesByCategories()
        : JsonMsgDbModifyDates(L"select_db_modify_dates_by_categories", L"category_ids", L"Categories type not found") {}
};

class JsonMsgDbModifyDatesByCategoriesResult : public JsonMsgDbModifyDates {
public:
    JsonMsgDbModifyDatesByCategoriesResult()
        : JsonMsgDbModifyDates(L"select_db_modify_dates_by_categories_result", L"modify_dates",
                               L"Modify dates type not found") {}
};

// A filter without any criterion cannot be sent.
class JsonMsgSelectZyrMediaElemStamps : public JsonMsgRecordUnderKey<MelvarDbServiceCommon::ElemZyrFilter> {
public:
    JsonMsgSelectZyrMediaElemStamps()
        : JsonMsgRecordUnderKey(L"select_zyr_media_elem_stamps", L"media_elem_filter", L"filter not found") {}
};

class JsonMsgSelectZyrMediaElemStampsResult
    : public JsonMsgRecordUnderKey<MelvarDbServiceCommon::ZyrMediaElemStamps> {
public:
    JsonMsgSelectZyrMediaElemStampsResult()
        : JsonMsgRecordUnderKey(L"select_zyr_media_elem_stamps_result", L"zyr_media_elem_stamps",
                                L"ZYR Elem stamps not found") {}
};

// "filter": always written, with "time_stamp_from" only when the stamp is present.
class JsonMsgDbModifyElemsOverZyr : public JsonMsgBase {
public:
    JsonMsgDbModifyElemsOverZyr() : JsonMsgBase(L"select_db_modify_elems_over_zyr") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    // "filter not found" without it; a "filter" that is not an object, or a stamp that is not
    // an integer, throws JSON::Exception.
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::optional<uint64_t> TimeStampFrom;
};

class JsonMsgDbModifyElemsOverZyrResult
    : public JsonMsgRecordUnderKey<MelvarDbServiceCommon::DbMediaElemStampsOverZyr> {
public:
    JsonMsgDbModifyElemsOverZyrResult()
        : JsonMsgRecordUnderKey(L"select_db_modify_elems_over_zyr_result", L"db_media_elem_stamps",
                                L"DB Elem stamps not found") {}
};

}  // namespace Network
