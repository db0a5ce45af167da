/*
 * Moves schedule-block messages between their fields and JSON. Each message method handles the
 * envelope first and returns its error at once. List readings then clear the old contents before
 * looking for their array, so a missing array gives an error and an empty container. The create
 * and edit lists use helpers that stop at the first failing record, and JSON type exceptions are
 * not caught here but reach the caller.
 */
#include "JsonMsg/JsonMsgScheduleBlock.h"

#include "JsonMsg/DbRecordArrays.h"
#include "json/json_value.h"

namespace Network {

using MelvarDbServiceCommon::dbjson::ReadOr;
namespace dbjson = MelvarDbServiceCommon::dbjson;

// ---- create

ErrInfo JsonMsgScheduleBlockCreateResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"block_id"] = BlockId;
    out[L"time_stamp"] = TimeStamp;
    return ei;
}

ErrInfo JsonMsgScheduleBlockCreateResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // Missing members are no error: a result without "block_id" succeeds with BlockId 0.
    BlockId = ReadOr<uint32_t>(in, L"block_id", 0);
    TimeStamp = ReadOr<uint64_t>(in, L"time_stamp", 0);
    return ei;
}

ErrInfo JsonMsgScheduleBlocksCreate::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    return dbjson::WriteRecordsStopOnError(out[L"blocks"], Blocks);
}

ErrInfo JsonMsgScheduleBlocksCreate::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // Cleared only after the envelope succeeded, so an envelope error keeps the previous blocks
    // while a missing "blocks" leaves none.
    Blocks.clear();
    const JSON::Value* blocks = in.Find(L"blocks");
    if (blocks == nullptr)
        return ei.StrError(L"Deleted blocks not found");
    Blocks.reserve(blocks->ArraySize());
    return dbjson::ReadRecordsStopOnError<MelvarDbServiceCommon::BaseScheduleBlock>(
        *blocks, [this](MelvarDbServiceCommon::BaseScheduleBlock&& block) { Blocks.push_back(std::move(block)); });
}

// ---- edit protocol

static uint32_t BlockIdOf(const MelvarDbServiceCommon::BeginEditBlockInfo& record) {
    return record.BlockId;
}
// This record holds its id inside the nested Block, so the map template gets its key through
// overloads rather than from a common member.
static uint32_t BlockIdOf(const MelvarDbServiceCommon::BeginEditBlockResult& record) {
    return record.Block.BlockId;
}
static uint32_t BlockIdOf(const MelvarDbServiceCommon::ScheduleBlock& record) {
    return record.BlockId;
}
static uint32_t BlockIdOf(const MelvarDbServiceCommon::EndEditBlockResult& record) {
    return record.BlockId;
}

template <class R>
ErrInfo JsonMsgBlockMap<R>::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    // MapEntryRecord is passed because iterating the map yields pairs of id and record, not bare
    // records.
    return dbjson::WriteRecordsStopOnError(out[_key], Records, dbjson::MapEntryRecord());
}

template <class R>
ErrInfo JsonMsgBlockMap<R>::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    Records.clear();
    const JSON::Value* records = in.Find(_key);
    if (records == nullptr)
        return ei.StrError(L"Blocks for edit not found");
    // The first of several records with one block id stays.
    return dbjson::ReadRecordsStopOnError<R>(*records, [this](R&& record) {
        // The key comes from the record itself. Records with ids 7, 9, 7 leave two entries, and
        // try_emplace drops the third, where an assignment through operator[] would replace the
        // first.
        const uint32_t id = BlockIdOf(record);
        Records.try_emplace(id, std::move(record));
    });
}

// The template's method bodies exist only in this source, so a further record type needs a
// BlockIdOf overload, an instantiation here and its extern declaration in the header.
template class JsonMsgBlockMap<MelvarDbServiceCommon::BeginEditBlockInfo>;
template class JsonMsgBlockMap<MelvarDbServiceCommon::BeginEditBlockResult>;
template class JsonMsgBlockMap<MelvarDbServiceCommon::ScheduleBlock>;
template class JsonMsgBlockMap<MelvarDbServiceCommon::EndEditBlockResult>;

ErrInfo JsonMsgScheduleBlockCancelEditRequest::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        out[L"block_id"] = BlockId;
    return ei;
}

ErrInfo JsonMsgScheduleBlockCancelEditRequest::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (ei.IsOk())
        BlockId = ReadOr<uint32_t>(in, L"block_id", 0);
    return ei;
}

// ---- ids

ErrInfo JsonMsgScheduleBlockIds::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"schedule_id"] = ScheduleId;
    dbjson::WriteIdArray(out[L"block_ids"], BlockIds);
    return ei;
}

ErrInfo JsonMsgScheduleBlockIds::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // Set before the array is looked up, so a message without "block_ids" fails with the new
    // ScheduleId already stored.
    ScheduleId = ReadOr<uint32_t>(in, L"schedule_id", 0);
    BlockIds.clear();
    const JSON::Value* ids = in.Find(L"block_ids");
    if (ids == nullptr)
        return ei.StrError(_missing);
    dbjson::ReadIdArray(*ids, BlockIds);
    return ei;
}

// ---- selections

ErrInfo JsonMsgScheduleBlockSelectResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        dbjson::WriteRecords(out[L"blocks"], Blocks);
    return ei;
}

ErrInfo JsonMsgScheduleBlockSelectResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    Blocks.clear();
    return dbjson::AppendRecordList(in, L"blocks", Blocks, L"Selected blocks not found");
}

// Must accept the same messages as Deserialize. Only the block list goes through the taking
// helper, so callers should not count on the blocks in the input afterwards.
ErrInfo JsonMsgScheduleBlockSelectResult::DeserializeTaking(JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    Blocks.clear();
    return dbjson::AppendRecordListTaking(in, L"blocks", Blocks, L"Selected blocks not found");
}

ErrInfo JsonMsgSelectUniqueScheduleElemsResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        dbjson::WriteArray(out[L"unique_elems"], UniqueElems,
                           [](const std::wstring& text, JSON::Value& element) { element = text; });
    return ei;
}

ErrInfo JsonMsgSelectUniqueScheduleElemsResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    UniqueElems.clear();
    const JSON::Value* elems = in.Find(L"unique_elems");
    if (elems == nullptr)
        return ei.StrError(L"Elems not found");
    // The set merges equal texts: the elements "a", "b", "a" leave two entries, each three
    // characters long because the quotes are kept.
    dbjson::ForEachElement(*elems, [this](const JSON::Value& element) { UniqueElems.insert(element.GetString()); });
    return ei;
}

ErrInfo JsonMsgSelectScheduleZyrBlockResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* block = in.Find(_key);
    if (block == nullptr)
        return ei.StrError(_missing);
    // The block's own error is dropped and ei still holds the envelope's success. The inherited
    // reading would return the record's error, hence this override.
    Record.Deserialize(*block).Silent();
    return ei;
}

}  // namespace Network
