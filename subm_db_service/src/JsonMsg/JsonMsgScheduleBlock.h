#pragma once

// Messages about schedule blocks: creating, the edit protocol (begin, end, cancel), deleting,
// selecting by filter and by ids, block-change subscriptions and notifications, the distinct
// elements of a time range, and the blocks and stamps of the Zyr distributed database.
//
// Arrays are always written (also when empty) and must be arrays when read; another JSON type
// throws JSON::Exception, as do unfitting optional record members and "block_ids" elements.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "JsonMsg/JsonMsgRecordForms.h"
#include "JsonMsg/JsonMsgRedundancy.h"
#include "JsonMsg/ScheduleBlock.h"
#include "JsonMsg/ZyrBlockRecords.h"

namespace Network {

namespace dbsvc = MelvarDbServiceCommon;

class JsonMsgScheduleBlockCreate : public JsonMsgFlatRecord<dbsvc::ScheduleBlock> {
public:
    JsonMsgScheduleBlockCreate() : JsonMsgFlatRecord(L"create_schedule_block") {}
};

// The created block's id and time stamp. Carries no "client_id".
class JsonMsgScheduleBlockCreateResult : public JsonMsgBase {
public:
    JsonMsgScheduleBlockCreateResult() : JsonMsgBase(L"create_schedule_block_result", ClientIdUse::None) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint32_t BlockId = 0;    // "block_id"
    uint64_t TimeStamp = 0;  // "time_stamp"
};

// Several blocks to create ("blocks"). Carries no "client_id". Reading without "blocks" fails
// with the service's text "Deleted blocks not found"; a block that fails ends the reading.
class JsonMsgScheduleBlocksCreate : public JsonMsgBase {
public:
    JsonMsgScheduleBlocksCreate() : JsonMsgBase(L"create_schedule_blocks", ClientIdUse::None) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::vector<dbsvc::BaseScheduleBlock> Blocks;
};

// Records kept by block id under one array member: written in ascending id, read with the
// first of several equal ids kept. Without the member reading fails with "Blocks for edit not
// found"; a record that fails ends the reading (the map keeps what came before); a record that
// fails to write ends the writing.
template <class R>
class JsonMsgBlockMap : public JsonMsgBase {
public:
    JsonMsgBlockMap(std::wstring kind, const wchar_t* key) : JsonMsgBase(std::move(kind)), _key(key) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::map<uint32_t, R> Records;

private:
    const wchar_t* _key;
};

extern template class JsonMsgBlockMap<dbsvc::BeginEditBlockInfo>;
extern template class JsonMsgBlockMap<dbsvc::BeginEditBlockResult>;
extern template class JsonMsgBlockMap<dbsvc::ScheduleBlock>;
extern template class JsonMsgBlockMap<dbsvc::EndEditBlockResult>;

class JsonMsgScheduleBlockBeginEditRequest : public JsonMsgBlockMap<dbsvc::BeginEditBlockInfo> {
public:
    JsonMsgScheduleBlockBeginEditRequest() : JsonMsgBlockMap(L"can_edit_schedule_block_request", L"blocks_info") {}
};

class JsonMsgScheduleBlockBeginEditResult : public JsonMsgBlockMap<dbsvc::BeginEditBlockResult> {
public:
    JsonMsgScheduleBlockBeginEditResult() : JsonMsgBlockMap(L"can_edit_schedule_block_result", L"block_results") {}
};

class JsonMsgScheduleBlockEndEditRequest : public JsonMsgBlockMap<dbsvc::ScheduleBlock> {
public:
    JsonMsgScheduleBlockEndEditRequest() : JsonMsgBlockMap(L"end_edit_schedule_block_request", L"blocks") {}
};

class JsonMsgScheduleBlockEndEditResult : public JsonMsgBlockMap<dbsvc::EndEditBlockResult> {
public:
    JsonMsgScheduleBlockEndEditResult() : JsonMsgBlockMap(L"end_edit_schedule_block_result", L"blocks") {}
};

class JsonMsgScheduleBlockCancelEditRequest : public JsonMsgBase {
public:
    JsonMsgScheduleBlockCancelEditRequest() : JsonMsgBase(L"cancel_edit_schedule_block_request") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint32_t BlockId = 0;  // "block_id"
};

// A schedule id and the block ids of it ("block_ids", in order, duplicates kept). Reading
// without "block_ids" fails with the kind's text; an element that is not an unsigned 32-bit
// integer throws JSON::Exception.
class JsonMsgScheduleBlockIds : public JsonMsgBase {
public:
    JsonMsgScheduleBlockIds(std::wstring kind, const wchar_t* missing)
        : JsonMsgBase(std::move(kind)), _missing(missing) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint32_t ScheduleId = 0;         // "schedule_id"
    std::vector<uint32_t> BlockIds;  // "block_ids"

private:
    const wchar_t* _missing;
};

class JsonMsgScheduleBlockDelete : public JsonMsgScheduleBlockIds {
public:
    JsonMsgScheduleBlockDelete() : JsonMsgScheduleBlockIds(L"delete_schedule_block", L"Deleted blocks not found") {}
};

class JsonMsgSelectScheduleBlockByIds : public JsonMsgScheduleBlockIds {
public:
    explicit JsonMsgSelectScheduleBlockByIds(std::wstring kind = L"select_schedule_blocks_by_ids")
        : JsonMsgScheduleBlockIds(std::move(kind), L"Selected blocks not found") {}
};

class JsonMsgSelectScheduleBlocks : public JsonMsgFlatRecord<dbsvc::BlockFilter> {
public:
    explicit JsonMsgSelectScheduleBlocks(std::wstring kind = L"select_schedule_blocks")
        : JsonMsgFlatRecord(std::move(kind)) {}
};

class JsonMsgSelectScheduleBlocksInfo : public JsonMsgSelectScheduleBlocks {
public:
    JsonMsgSelectScheduleBlocksInfo() : JsonMsgSelectScheduleBlocks(L"select_schedule_blocks_info") {}
};

// The selected blocks ("blocks"), in array order. Reading without "blocks" fails with
// "Selected blocks not found".
class JsonMsgScheduleBlockSelectResult : public JsonMsgBase {
public:
    explicit JsonMsgScheduleBlockSelectResult(std::wstring kind = L"select_schedule_block_result")
        : JsonMsgBase(std::move(kind)) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    // Both readings final: a kind that read otherwise would have to change both.
    ErrInfo Deserialize(const JSON::Value& in) final;
    ErrInfo DeserializeTaking(JSON::Value& in) final;

    std::vector<dbsvc::ScheduleBlock> Blocks;
};

class JsonMsgSelectScheduleBlocksInfoResult : public JsonMsgScheduleBlockSelectResult {
public:
    JsonMsgSelectScheduleBlocksInfoResult() : JsonMsgScheduleBlockSelectResult(L"select_schedule_blocks_info_result") {}
};

class JsonMsgSubscribe : public JsonMsgFlatRecord<dbsvc::BlockFilter> {
public:
    JsonMsgSubscribe() : JsonMsgFlatRecord(L"subscribe_request") {}
};

class JsonMsgSubscribeResult : public JsonMsgHandleIdBase {
public:
    JsonMsgSubscribeResult() : JsonMsgHandleIdBase(L"subscribe_result") {}
};

// Handle 0 ends every subscription of the client.
class JsonMsgUnSubscribe : public JsonMsgHandleIdBase {
public:
    JsonMsgUnSubscribe() : JsonMsgHandleIdBase(L"unsubscribe_request") {}
};

// Fails with "Block not found" without "block".
class JsonMsgBlockChange : public JsonMsgFlatRecord<dbsvc::ChangedBlockEvent> {
public:
    JsonMsgBlockChange() : JsonMsgFlatRecord(L"block_change_event") {}
};

class JsonMsgSelectUniqueScheduleElems : public JsonMsgFlatRecord<dbsvc::UniqueElemsFilter> {
public:
    explicit JsonMsgSelectUniqueScheduleElems(std::wstring kind = L"select_unique_schedule_elems")
        : JsonMsgFlatRecord(std::move(kind)) {}
};

// The distinct elements ("unique_elems") as the JSON text of each array element: a string
// element is kept with its quotes and escapes, so a written and read-back message holds the
// quoted form of what was sent. Equal texts once, ascending. Reading without the member fails
// with "Elems not found".
class JsonMsgSelectUniqueScheduleElemsResult : public JsonMsgBase {
public:
    explicit JsonMsgSelectUniqueScheduleElemsResult(std::wstring kind = L"select_unique_schedule_elems_result")
        : JsonMsgBase(std::move(kind)) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::set<std::wstring> UniqueElems;
};

// Zyr requests: the filter under "block_filter" ("filter not found" without it). A filter
// without any value cannot be sent.
class JsonMsgZyrBlockFilterRequest : public JsonMsgRecordUnderKey<dbsvc::BlockZyrFilter> {
public:
    explicit JsonMsgZyrBlockFilterRequest(std::wstring kind)
        : JsonMsgRecordUnderKey(std::move(kind), L"block_filter", L"filter not found") {}
};

class JsonMsgSelectScheduleZyrBlock : public JsonMsgZyrBlockFilterRequest {
public:
    explicit JsonMsgSelectScheduleZyrBlock(std::wstring kind = L"select_schedule_zyr_block")
        : JsonMsgZyrBlockFilterRequest(std::move(kind)) {}
};

class JsonMsgSelectScheduleZyrBlocks : public JsonMsgZyrBlockFilterRequest {
public:
    explicit JsonMsgSelectScheduleZyrBlocks(std::wstring kind = L"select_schedule_zyr_blocks")
        : JsonMsgZyrBlockFilterRequest(std::move(kind)) {}
};

class JsonMsgSelectZyrBlockStamps : public JsonMsgZyrBlockFilterRequest {
public:
    explicit JsonMsgSelectZyrBlockStamps(std::wstring kind = L"select_zyr_block_stamps")
        : JsonMsgZyrBlockFilterRequest(std::move(kind)) {}
};

// One block under "block" ("Block not found" without it). A present block is accepted
// whatever its own reading reported.
class JsonMsgSelectScheduleZyrBlockResult : public JsonMsgRecordUnderKey<dbsvc::ScheduleBlock> {
public:
    explicit JsonMsgSelectScheduleZyrBlockResult(std::wstring kind = L"select_schedule_zyr_block_result")
        : JsonMsgRecordUnderKey(std::move(kind), L"block", L"Block not found") {}
    ErrInfo Deserialize(const JSON::Value& in) override;
};

class JsonMsgSelectScheduleZyrBlocksResult : public JsonMsgRecordUnderKey<dbsvc::ZyrBlocks> {
public:
    explicit JsonMsgSelectScheduleZyrBlocksResult(std::wstring kind = L"select_schedule_zyr_blocks_result")
        : JsonMsgRecordUnderKey(std::move(kind), L"zyr_blocks", L"ZYR Blocks not found") {}
};

class JsonMsgSelectZyrBlockStampsResult : public JsonMsgRecordUnderKey<dbsvc::ZyrBlockStamps> {
public:
    explicit JsonMsgSelectZyrBlockStampsResult(std::wstring kind = L"select_zyr_block_stamps_result")
        : JsonMsgRecordUnderKey(std::move(kind), L"zyr_block_stamps", L"ZYR Block stamps not found") {}
};

}  // namespace Network
