/*
 * Gives client code typed calls for the service's operations. The methods fill a request message
 * and pass it through the helpers at the top, which all end in Ask: it sends to the active server,
 * waits for the reply and checks its class. The helpers differ in how failure reaches the caller:
 * Fetch returns a ResultOrErr, Value a value-initialised result, Acknowledged a bool. Two
 * operations skip the reply and go through PostToActive instead. The `method` argument is the
 * caller's __func__, so errors name the public operation and not the helper.
 */
#include "DbClient/DbClientCatalogue.h"

#include <type_traits>
#include <typeinfo>

#include "Auth/JsonMsgAuth.h"
#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/JsonMsgConnectedApp.h"
#include "JsonMsg/JsonMsgConnectionParams.h"
#include "JsonMsg/JsonMsgDbMediaElem.h"
#include "JsonMsg/JsonMsgDownloadFile.h"
#include "JsonMsg/JsonMsgMailMessage.h"
#include "JsonMsg/JsonMsgPlayLog.h"
#include "JsonMsg/JsonMsgScheduleBlock.h"
#include "JsonMsg/JsonMsgSchedulePattern.h"
#include "JsonMsg/JsonMsgSchedules.h"
#include "JsonMsg/JsonMsgServiceSettings.h"
#include "Settings/JsonMsgSettings.h"
#include "json/JsonMsgCommonDefs.h"

namespace MelvarDbServiceCommon {

namespace dbcatalogue_detail {

using namespace Network;

constexpr const char kCatalogueFile[] = "DbClientCatalogue.cpp";
constexpr const wchar_t kRequestFailed[] = L"Request failed.";
constexpr const wchar_t kRequestError[] = L"Request error";  // the three block selections

// The request/reply pattern of every operation: sends `request` to the active server and gives
// back its reply as `Reply` (any reply when `Reply` is the envelope itself: an acknowledgement).
// Otherwise null, and `ei` fails with `failText` carrying the error of Send as its cause, or
// with "Unexpected reply." when the service answered with another class.
template <class Reply>
std::shared_ptr<Reply> Ask(IDoubleServerDbClient& client, const std::shared_ptr<JsonMsg>& request, ErrInfo& ei,
                           const wchar_t* failText = kRequestFailed, bool longWait = false) {
    std::shared_ptr<JsonMsg> reply;
    ErrInfo sent = client.Send(request, reply, longWait);
    if (!sent.IsOk()) {
        // The general text is set first and the error of Send is added to it, so the caller sees
        // what failed and then why.
        ei.StrError(failText);
        ei += sent;
        return nullptr;
    }
    // The envelope type accepts whatever class came back, so there is nothing to compare or cast.
    if constexpr (std::is_same_v<Reply, JsonMsg>) {
        return reply;
    } else {
        // The exact class: a sibling or derived result class answers another request.
        if (reply && typeid(*reply) == typeid(Reply))
            return std::static_pointer_cast<Reply>(reply);
        // A missing reply ends here as well as one of another class, so null from this branch
        // comes with an error in `ei`.
        ei.StrError(L"Unexpected reply.");
        return nullptr;
    }
}

// An operation whose result is one member of the reply, or its error.
template <class Reply, class T, class Holder>
ResultOrErr<T> Fetch(IDoubleServerDbClient& client, const char* method, const std::shared_ptr<JsonMsg>& request,
                     T Holder::*member, const wchar_t* failText = kRequestFailed, bool longWait = false) {
    // `result` is handed to Ask as its ErrInfo, so a failure is recorded in the object that is
    // returned, and Result keeps its initial value. Holder is a separate template parameter
    // because a member inherited by Reply has a pointer type that names the base class.
    ResultOrErr<T> result(method, kCatalogueFile);
    if (std::shared_ptr<Reply> reply = Ask<Reply>(client, request, result, failText, longWait))
        result.Result = std::move((*reply).*member);
    return result;
}

// An operation with a plain result: the member of the reply, or the value-initialised failure
// value; the error then reports itself to the debug log.
template <class Reply, class T, class Holder>
T Value(IDoubleServerDbClient& client, const char* method, const std::shared_ptr<JsonMsg>& request,
        T Holder::*member) {
    ErrInfo ei(method, kCatalogueFile);
    if (std::shared_ptr<Reply> reply = Ask<Reply>(client, request, ei))
        return std::move((*reply).*member);
    // This is 0, false or an empty container for the types used below. The caller cannot tell it
    // from a genuine answer of the same value, so an operation where that matters should use
    // Fetch.
    return T{};
}

// The error stays in the local `ei`, and the caller learns only yes or no. AcknowledgedOrErr is
// the variant that hands the error out.
bool Acknowledged(IDoubleServerDbClient& client, const char* method, const std::shared_ptr<JsonMsg>& request) {
    ErrInfo ei(method, kCatalogueFile);
    return Ask<JsonMsg>(client, request, ei) != nullptr;
}

ResultOrErr<bool> AcknowledgedOrErr(IDoubleServerDbClient& client, const char* method,
                                    const std::shared_ptr<JsonMsg>& request) {
    ResultOrErr<bool> result(method, kCatalogueFile);
    // Result is set in both cases, so it agrees with the presence of a reply even for a caller
    // that looks only at the bool.
    result.Result = Ask<JsonMsg>(client, request, result) != nullptr;
    return result;
}

// A request that carries one record.
template <class Msg, class R>
std::shared_ptr<Msg> WithRecord(const R& record) {
    // Works for any message class with a member named Record. The assignment is from a const
    // reference, so the caller's object is not changed.
    auto msg = std::make_shared<Msg>();
    msg->Record = record;
    return msg;
}

// A record asked for by one: the Zyr selections.
template <class Request, class Reply, class Filter>
auto RecordQuery(IDoubleServerDbClient& client, const char* method, const Filter& filter) {
    // The result type follows from the type of Reply::Record, which is why the function returns
    // auto and its callers name just the two message classes.
    return Fetch<Reply>(client, method, WithRecord<Request>(filter), &Reply::Record);
}

template <class Msg>
std::shared_ptr<Msg> HandleRequest(uint64_t handleId) {
    // Shared by the unsubscribe calls whose message has a HandleId. The settings subscription
    // keeps its id in Value and fills its own message.
    auto msg = std::make_shared<Msg>();
    msg->HandleId = handleId;
    return msg;
}

template <class Msg>
std::shared_ptr<Msg> SettingsEntryRequest(const std::wstring& key, SettingStorageTypes storage) {
    // The storage decides which store the key is looked up in, so the Db and Fs variants of an
    // operation differ only in this argument.
    auto msg = std::make_shared<Msg>();
    msg->Key = key;
    msg->StorageType = storage;
    return msg;
}

// Sends one settings record and writes the service's time stamp back into it. The message
// carries the record's binary content as its attachment and takes it out of the record to do
// so; the caller's record gets it back once the request is over.
template <class Request, class Reply>
bool WriteSettings(IDoubleServerDbClient& client, const char* method, const std::shared_ptr<RootSettings>& settings) {
    ErrInfo ei(method, kCatalogueFile);
    if (!settings) {
        // Refused before anything is sent, as the steps below dereference the pointer.
        ei.StrError(L"No settings record");
        return false;
    }
    // Must be copied before SetSettings, which takes the content out of the record.
    const std::optional<std::vector<uint8_t>> binary = settings->BinaryData;
    auto request = std::make_shared<Request>();
    request->SetSettings(settings);
    std::shared_ptr<Reply> reply = Ask<Reply>(client, request, ei);
    // Put back before the reply is looked at, so the caller's record is whole again after a failed
    // request too. Until this line the record lacks its binary content, so it must not be read
    // elsewhere during the request.
    settings->BinaryData = binary;
    if (!reply)
        return false;
    // The time stamp is taken from any valid reply, also when its Result is false. The caller must
    // go by the return value, not by a changed stamp.
    settings->TimeStamp = reply->TimeStamp;
    return reply->Result;
}

// The record the service holds under `key`, with its binary content from the attachment.
ResultOrErr<std::shared_ptr<RootSettings>> SelectSettings(IDoubleServerDbClient& client, const char* method,
                                                          const std::wstring& key, SettingStorageTypes storage,
                                                          bool isTextData) {
    auto request = SettingsEntryRequest<JsonMsgSelectSettingsByKey>(key, storage);
    // Tells the service which form the record is wanted in; the caller decides, as the reply is
    // not converted here.
    request->IsTextData = isTextData;
    ResultOrErr<std::shared_ptr<RootSettings>> result(method, kCatalogueFile);
    if (auto reply = Ask<JsonMsgSelectSettingsByKeyResult>(client, request, result))
        result.Result = reply->GetSettings();
    return result;
}

// Serves both the begin and the end of an edit; the type of the request's map entries decides how
// much of a block is sent. An empty list is still sent, as a request without records.
template <class Request, class Reply>
ResultOrErr<std::map<uint32_t, Reply>> BlocksEdit(IDoubleServerDbClient& client, const char* method,
                                                  const std::vector<ScheduleBlock>& blocks) {
    auto request = std::make_shared<Request>();
    for (const ScheduleBlock& block : blocks) {
        using Entry = typename decltype(request->Records)::mapped_type;
        // Decided at compile time. A request whose map holds ScheduleBlock gets the complete
        // block, and any other entry type gets only the ids and the time stamp.
        if constexpr (std::is_same_v<Entry, ScheduleBlock>) {
            request->Records[block.BlockId] = block;
        } else {
            // Records is keyed by BlockId, so a repeated id does not make a second entry: of two
            // blocks with id 7, the later one's values are sent.
            Entry& info = request->Records[block.BlockId];
            info.ScheduleId = block.ScheduleId;
            info.BlockId = block.BlockId;
            info.TimeStamp = block.TimeStamp;
        }
    }
    using Result = std::conditional_t<std::is_same_v<Reply, BeginEditBlockResult>, JsonMsgScheduleBlockBeginEditResult,
                                      JsonMsgScheduleBlockEndEditResult>;
    // The reply class follows from Reply: BeginEditBlockResult selects the begin message, and any
    // other type selects the end message.
    return Fetch<Result>(client, method, request, &Result::Records);
}

}  // namespace dbcatalogue_detail

using namespace dbcatalogue_detail;

// A failed request gives a value-initialised ServiceSettings, with the error going only to the
// debug log.
ServiceSettings DbClientCatalogue::GetServiceSettings() {
    return Value<JsonMsgServiceSettingsResult>(*this, __func__, std::make_shared<JsonMsgServiceSettings>(),
                                               &JsonMsgServiceSettingsResult::Settings);
}

bool DbClientCatalogue::UnSubscribeAllEvents() {
    // The same message as for one block subscription, with handle 0 in place of an id. It is
    // posted, so true means the message was handed over without an error, not that the service has
    // acted on it.
    return PostToActive(__func__, HandleRequest<JsonMsgUnSubscribe>(0), L"There is no active server").IsOk();
}

std::vector<std::shared_ptr<CustomLoginParameters>> DbClientCatalogue::GetAllConnectedApp() {
    // An empty list can mean that no application is connected or that the request failed.
    return Value<JsonMsgSelectConnectedAppResult>(*this, __func__, std::make_shared<JsonMsgSelectConnectedApp>(),
                                                  &JsonMsgSelectConnectedAppResult::ConnectedApps);
}

bool DbClientCatalogue::SetCustomizableParams(const std::wstring& clientId, const CustomizableParams& params) {
    auto request = std::make_shared<JsonMsgUpdateCustomizableParams>();
    // The client the parameters belong to travels in the message itself, since it need not be the
    // one that sends the request.
    request->CustomizableClientId = clientId;
    request->Params = params;
    return Acknowledged(*this, __func__, request);
}

bool DbClientCatalogue::SetDynamicParams(const DynamicConnectionParams& params) {
    // No client id is set here, in contrast to SetCustomizableParams.
    auto request = std::make_shared<JsonDynConnParamsMsg>();
    request->Params = params;
    return Acknowledged(*this, __func__, request);
}

std::vector<ScheduleNetwork> DbClientCatalogue::GetNetworks() {
    return Value<JsonMsgNetworksSelectResult>(*this, __func__, std::make_shared<JsonMsgSelectNetworks>(),
                                              &JsonMsgNetworksSelectResult::Records);
}

std::vector<Schedule> DbClientCatalogue::GetSchedules(uint32_t networkId) {
    auto request = std::make_shared<JsonMsgSelectSchedules>();
    // The network id goes to the service as given, and no value is treated specially on this side.
    request->NetworkId = networkId;
    return Value<JsonMsgSchedulesSelectResult>(*this, __func__, request, &JsonMsgSchedulesSelectResult::Records);
}

uint64_t DbClientCatalogue::SubscribeToBlockChangeEvents(const BlockFilter& filter) {
    auto request = WithRecord<JsonMsgSubscribe>(filter);
    // The handle must be kept for UnSubscribeFromBlockChangeEvents. 0 reports failure and must not
    // be passed there, as it would make the same request that UnSubscribeAllEvents posts.
    return Value<JsonMsgSubscribeResult>(*this, __func__, request, &JsonMsgSubscribeResult::HandleId);
}

bool DbClientCatalogue::UnSubscribeFromBlockChangeEvents(uint64_t subscriptionId) {
    return Acknowledged(*this, __func__, HandleRequest<JsonMsgUnSubscribe>(subscriptionId));
}

bool DbClientCatalogue::CreateBlock(ScheduleBlock& block) {
    auto request = WithRecord<JsonMsgScheduleBlockCreate>(block);
    ErrInfo ei(__func__, kCatalogueFile);
    // Ask is used directly because two members of the reply are needed, and Value returns one.
    std::shared_ptr<JsonMsgScheduleBlockCreateResult> reply = Ask<JsonMsgScheduleBlockCreateResult>(*this, request, ei);
    if (!reply)
        return false;
    // The block takes over the id and time stamp the service assigned, ready for a later edit. On
    // failure it is left untouched.
    block.BlockId = reply->BlockId;
    block.TimeStamp = reply->TimeStamp;
    return true;
}

bool DbClientCatalogue::CreateBlocks(const std::vector<BaseScheduleBlock>& blocks) {
    // All blocks go in one request, and only an acknowledgement comes back. A caller that needs
    // the new ids must select the blocks or use CreateBlock.
    auto request = std::make_shared<JsonMsgScheduleBlocksCreate>();
    request->Blocks = blocks;
    return Acknowledged(*this, __func__, request);
}

ResultOrErr<std::vector<ScheduleBlock>> DbClientCatalogue::SelectBlocks(const BlockFilter& filter) {
    auto request = WithRecord<JsonMsgSelectScheduleBlocks>(filter);
    // Failure is reported with the "Request error" text that the block selections share, instead
    // of the default one.
    return Fetch<JsonMsgScheduleBlockSelectResult>(*this, __func__, request, &JsonMsgScheduleBlockSelectResult::Blocks,
                                                   kRequestError);
}

ResultOrErr<std::vector<ScheduleBlock>> DbClientCatalogue::SelectBlocksInfo(const BlockFilter& filter) {
    auto request = WithRecord<JsonMsgSelectScheduleBlocksInfo>(filter);
    // Has its own request and reply classes although the result type is that of SelectBlocks, so
    // the two replies are not interchangeable for Ask.
    return Fetch<JsonMsgSelectScheduleBlocksInfoResult>(*this, __func__, request,
                                                        &JsonMsgSelectScheduleBlocksInfoResult::Blocks, kRequestError);
}

ResultOrErr<std::vector<ScheduleBlock>> DbClientCatalogue::SelectBlocksByIds(uint32_t scheduleId,
                                                                             const std::set<uint32_t>& blockIds) {
    // The set is copied to a vector in ascending order without duplicates; the overload below also
    // handles an empty one.
    return SelectBlocksByIds(scheduleId, std::vector<uint32_t>(blockIds.begin(), blockIds.end()));
}

ResultOrErr<std::vector<ScheduleBlock>> DbClientCatalogue::SelectBlocksByIds(uint32_t scheduleId,
                                                                             const std::vector<uint32_t>& blockIds) {
    // No ids means no blocks: the empty result is returned without an error and without asking the
    // service.
    if (blockIds.empty())
        return ResultOrErr<std::vector<ScheduleBlock>>(__func__, kCatalogueFile);
    auto request = std::make_shared<JsonMsgSelectScheduleBlockByIds>();
    request->ScheduleId = scheduleId;
    request->BlockIds = blockIds;
    return Fetch<JsonMsgScheduleBlockSelectResult>(*this, __func__, request, &JsonMsgScheduleBlockSelectResult::Blocks,
                                                   kRequestError);
}

ResultOrErr<std::map<uint32_t, BeginEditBlockResult>> DbClientCatalogue::BlockBeginEdit(const ScheduleBlock& block) {
    // The braces make a list of one block, so the single form follows the same path as
    // BlocksBeginEdit and also returns a map.
    return BlocksEdit<JsonMsgScheduleBlockBeginEditRequest, BeginEditBlockResult>(*this, __func__, {block});
}

ResultOrErr<std::map<uint32_t, BeginEditBlockResult>> DbClientCatalogue::BlocksBeginEdit(
    const std::vector<ScheduleBlock>& blocks) {
    // Success of the call means only that a reply came. What happened to an individual block has
    // to be read from its entry in the map.
    return BlocksEdit<JsonMsgScheduleBlockBeginEditRequest, BeginEditBlockResult>(*this, __func__, blocks);
}

ResultOrErr<std::map<uint32_t, EndEditBlockResult>> DbClientCatalogue::BlockEndEdit(const ScheduleBlock& block) {
    // As with BlockBeginEdit, the outcome for the block is inside the returned map, not in the
    // error alone.
    return BlocksEdit<JsonMsgScheduleBlockEndEditRequest, EndEditBlockResult>(*this, __func__, {block});
}

ResultOrErr<std::map<uint32_t, EndEditBlockResult>> DbClientCatalogue::BlocksEndEdit(
    const std::vector<ScheduleBlock>& blocks) {
    return BlocksEdit<JsonMsgScheduleBlockEndEditRequest, EndEditBlockResult>(*this, __func__, blocks);
}

ErrInfo DbClientCatalogue::BlockCancelEdit(uint32_t blockId) {
    auto request = std::make_shared<JsonMsgScheduleBlockCancelEditRequest>();
    request->BlockId = blockId;
    ErrInfo ei(__func__, kCatalogueFile);
    // The pointer Ask returns can be ignored, because `ei` already tells the outcome. Naming
    // JsonMsgOk makes this stricter than Acknowledged: a reply of any other class is an error.
    Ask<JsonMsgOk>(*this, request, ei);
    return ei;
}

ErrInfo DbClientCatalogue::BlocksDelete(uint32_t scheduleId, const std::set<uint32_t>& blockIds) {
    auto request = std::make_shared<JsonMsgScheduleBlockDelete>();
    request->ScheduleId = scheduleId;
    // The message holds a sequence, so the ids go out in ascending order and each only once. An
    // empty set is sent too, unlike in SelectBlocksByIds.
    request->BlockIds.assign(blockIds.begin(), blockIds.end());
    ErrInfo ei(__func__, kCatalogueFile);
    Ask<JsonMsgOk>(*this, request, ei);
    return ei;
}

ResultOrErr<std::set<std::wstring>> DbClientCatalogue::GetUniqueScheduleElems(int64_t from, int64_t to) {
    auto request = std::make_shared<JsonMsgSelectUniqueScheduleElems>();
    request->Record.DateTimeFrom = from;
    request->Record.DateTimeTo = to;
    // The last argument asks Send for its long wait. The failure text is the default one and is
    // spelled out only because it comes before that argument.
    return Fetch<JsonMsgSelectUniqueScheduleElemsResult>(
        *this, __func__, request, &JsonMsgSelectUniqueScheduleElemsResult::UniqueElems, kRequestFailed, true);
}

ResultOrErr<ScheduleBlock> DbClientCatalogue::GetZyrBlock(const BlockZyrFilter& filter) {
    // The three block queries take the same filter type, so it is the pair of message classes that
    // decides what is returned.
    return RecordQuery<JsonMsgSelectScheduleZyrBlock, JsonMsgSelectScheduleZyrBlockResult>(*this, __func__, filter);
}

ResultOrErr<ZyrBlocks> DbClientCatalogue::GetZyrBlocks(const BlockZyrFilter& filter) {
    return RecordQuery<JsonMsgSelectScheduleZyrBlocks, JsonMsgSelectScheduleZyrBlocksResult>(*this, __func__, filter);
}

ResultOrErr<ZyrBlockStamps> DbClientCatalogue::GetZyrBlockStamps(const BlockZyrFilter& filter) {
    return RecordQuery<JsonMsgSelectZyrBlockStamps, JsonMsgSelectZyrBlockStampsResult>(*this, __func__, filter);
}

ResultOrErr<ZyrMediaElemStamps> DbClientCatalogue::GetZyrElementStamps(const ElemZyrFilter& filter) {
    // Takes ElemZyrFilter and not the block filter; WithRecord would fail to compile if the filter
    // did not fit the request's Record.
    return RecordQuery<JsonMsgSelectZyrMediaElemStamps, JsonMsgSelectZyrMediaElemStampsResult>(*this, __func__, filter);
}

ResultOrErr<DbMediaElemStampsOverZyr> DbClientCatalogue::GetDbElementStampsOverZyr(std::optional<uint64_t> timeStamp) {
    auto request = std::make_shared<JsonMsgDbModifyElemsOverZyr>();
    // An absent time stamp is passed on as absent, not turned into 0, so the service can tell the
    // two apart.
    request->TimeStampFrom = timeStamp;
    return Fetch<JsonMsgDbModifyElemsOverZyrResult>(*this, __func__, request,
                                                    &JsonMsgDbModifyElemsOverZyrResult::Record);
}

bool DbClientCatalogue::CreatePattern(SchedulePattern& pattern) {
    auto request = WithRecord<JsonMsgSchedulePatternCreate>(pattern);
    ErrInfo ei(__func__, kCatalogueFile);
    // Works like CreateBlock: two members are needed from the reply, hence Ask and not Value.
    std::shared_ptr<JsonMsgSchedulePatternCreateResult> reply =
        Ask<JsonMsgSchedulePatternCreateResult>(*this, request, ei);
    if (!reply)
        return false;
    // Written only after a valid reply. The message calls the id PatternId, while the record calls
    // it Id.
    pattern.Id = reply->PatternId;
    pattern.TimeStamp = reply->TimeStamp;
    return true;
}

std::vector<SchedulePattern> DbClientCatalogue::SelectPatterns(uint32_t scheduleId) {
    auto request = std::make_shared<JsonMsgSelectSchedulePatterns>();
    request->ScheduleId = scheduleId;
    // An empty vector stands for a schedule without patterns as well as for a failed request.
    return Value<JsonMsgSchedulePatternSelectResult>(*this, __func__, request,
                                                     &JsonMsgSchedulePatternSelectResult::Patterns);
}

uint64_t DbClientCatalogue::UpdatePattern(const SchedulePattern& pattern) {
    auto request = WithRecord<JsonMsgSchedulePatternUpdate>(pattern);
    // Returns the time stamp from the reply, or 0 on failure. The pattern is const here, so the
    // caller has to store the new stamp itself.
    return Value<JsonMsgSchedulePatternUpdateResult>(*this, __func__, request,
                                                     &JsonMsgSchedulePatternUpdateResult::TimeStamp);
}

bool DbClientCatalogue::DeletePattern(const SchedulePattern& pattern) {
    auto request = std::make_shared<JsonMsgSchedulePatternDelete>();
    // Only the id is sent; the other members of the pattern, its time stamp included, play no part
    // in the request.
    request->PatternId = pattern.Id;
    return Acknowledged(*this, __func__, request);
}

uint64_t DbClientCatalogue::SubscribeToElemPlayLog() {
    // Returns the handle for UnSubscribeFromElemPlayLog, or 0 when the request failed.
    return Value<JsonMsgSubscribeElemPlayInfoResult>(*this, __func__, std::make_shared<JsonMsgSubscribeElemPlayInfo>(),
                                                     &JsonMsgSubscribeElemPlayInfoResult::HandleId);
}

bool DbClientCatalogue::UnSubscribeFromElemPlayLog(uint64_t subscriptionId) {
    // Uses another message class than the block subscriptions, so a handle must go back through
    // the method that matches its subscription.
    return Acknowledged(*this, __func__, HandleRequest<JsonMsgUnSubscribeElemPlayInfo>(subscriptionId));
}

bool DbClientCatalogue::SendElemPlayLog(const ElemPlayLogInfo& item) {
    // A single item has its own message class; the overload below sends many items in one request.
    auto request = WithRecord<JsonMsgElemPlayInfoMsg>(item);
    return Acknowledged(*this, __func__, request);
}

bool DbClientCatalogue::SendElemPlayLog(std::vector<ElemPlayLogInfo>&& items) {
    auto request = std::make_shared<JsonMsgMultElemPlayInfoMsg>();
    request->Items = std::move(items);
    // The caller's vector is empty afterwards whether or not the service acknowledges. A caller
    // that wants to try again must keep its own copy.
    items.clear();  // a moved-from vector is only valid, not necessarily empty
    return Acknowledged(*this, __func__, request);
}

bool DbClientCatalogue::CreateOrUpdateSettings(const std::shared_ptr<RootSettings>& settings) {
    // On success the caller's record carries the service's new time stamp, so it can be used for
    // the next update without being selected again.
    return WriteSettings<JsonMsgUpdateSettings, JsonMsgUpdateSettingsResult>(*this, __func__, settings);
}

bool DbClientCatalogue::AppendSettings(const std::shared_ptr<RootSettings>& settings) {
    // Differs from CreateOrUpdateSettings only in the message classes; the handling of the binary
    // content and the time stamp is the same.
    return WriteSettings<JsonMsgAppendSettings, JsonMsgAppendSettingsResult>(*this, __func__, settings);
}

ResultOrErr<bool> DbClientCatalogue::AppendLogs(std::vector<std::shared_ptr<RootSettings>>&& logs) {
    auto request = std::make_shared<JsonMsgAppendLogsHandle>();
    request->Settings = std::move(logs);
    // Emptied before the request goes out, so the list is gone even if sending fails. The records
    // are shared pointers, and other owners still see the same objects.
    logs.clear();
    return AcknowledgedOrErr(*this, __func__, request);
}

bool DbClientCatalogue::DeleteSettingsDb(const std::wstring& key) {
    // Affects the database entry only. An entry with the same key on disk needs DeleteSettingsFs.
    return Acknowledged(*this, __func__, SettingsEntryRequest<JsonMsgSettingsDelete>(key, SettingStorageTypes::DbStorage));
}

bool DbClientCatalogue::DeleteSettingsFs(const std::wstring& key) {
    return Acknowledged(*this, __func__,
                        SettingsEntryRequest<JsonMsgSettingsDelete>(key, SettingStorageTypes::DiskStorage));
}

uint64_t DbClientCatalogue::GetTimeModifyDb(const std::wstring& key) {
    // 0 also stands for a failed request, so it should not be read as proof that the entry does
    // not exist.
    return Value<JsonMsgGetTimeModifyResult>(*this, __func__,
                                             SettingsEntryRequest<JsonMsgGetTimeModify>(key, SettingStorageTypes::DbStorage),
                                             &JsonMsgGetTimeModifyResult::Value);
}

uint64_t DbClientCatalogue::GetTimeModifyFs(const std::wstring& key) {
    // The counterpart of GetTimeModifyDb for disk storage, with the same meaning of 0.
    return Value<JsonMsgGetTimeModifyResult>(
        *this, __func__, SettingsEntryRequest<JsonMsgGetTimeModify>(key, SettingStorageTypes::DiskStorage),
        &JsonMsgGetTimeModifyResult::Value);
}

bool DbClientCatalogue::IsSyncMaster(const std::wstring& key, const std::wstring& ownerId, bool force) {
    auto request = std::make_shared<JsonMsgIsSyncMaster>();
    request->Key = key;
    request->OwnerId = ownerId;
    request->Force = force;
    // A failed request gives false as well, so without an answer from the service the caller does
    // not count as the owner.
    return Value<JsonMsgIsSyncMasterResult>(*this, __func__, request, &JsonMsgIsSyncMasterResult::IsResourceOwner);
}

ResultOrErr<std::shared_ptr<RootSettings>> DbClientCatalogue::SelectSettingsDb(const std::wstring& key) {
    // Database records have no text flag in this method's signature, so the default of the message
    // class is read from a temporary and a change of that default is followed here.
    return SelectSettings(*this, __func__, key, SettingStorageTypes::DbStorage, JsonMsgSelectSettingsByKey().IsTextData);
}

ResultOrErr<std::shared_ptr<RootSettings>> DbClientCatalogue::SelectSettingsFs(const std::wstring& key,
                                                                               bool isTextData) {
    // For disk storage the caller states whether the content is text, and the flag is passed on
    // unchanged.
    return SelectSettings(*this, __func__, key, SettingStorageTypes::DiskStorage, isTextData);
}

uint64_t DbClientCatalogue::SubscribeToSettingsChangeEvents() {
    // Default-constructed filters stand for a subscription without a choice by the caller.
    return SubscribeToSettingsChangeEvents(SettingsFilters());
}

uint64_t DbClientCatalogue::SubscribeToSettingsChangeEvents(const SettingsFilters& filters) {
    auto request = std::make_shared<JsonMsgSettingsSubscribe>();
    request->Filters = filters;
    // This message family carries its handle in a member called Value, and 0 again means failure.
    return Value<JsonMsgSettingsSubscribeResult>(*this, __func__, request, &JsonMsgSettingsSubscribeResult::Value);
}

bool DbClientCatalogue::UnSubscribeFromSettingsChangeEvents(uint64_t subscriptionId) {
    auto request = std::make_shared<JsonMsgSettingsUnSubscribe>();
    // Must be the number returned by SubscribeToSettingsChangeEvents; HandleRequest does not fit
    // because this message has no HandleId in use.
    request->Value = subscriptionId;
    return Acknowledged(*this, __func__, request);
}

ResultOrErr<std::vector<uint8_t>> DbClientCatalogue::DownloadFile(const std::wstring& filePath, uint64_t position,
                                                                  uint64_t size, uint64_t& totalFileSize) {
    auto request = std::make_shared<JsonMsgDownloadFileRange>();
    request->FilePath = filePath;
    request->PositionFrom = position;
    request->Size = size;
    ResultOrErr<std::vector<uint8_t>> result(__func__, kCatalogueFile);
    std::shared_ptr<JsonMsgDownloadFileRangeResult> reply = Ask<JsonMsgDownloadFileRangeResult>(*this, request, result);
    if (!reply)
        return result;
    // The service answered but could not read the range, which is kept apart from a failed request
    // by its own error text.
    if (!reply->ReadState) {
        result.StrError(L"ReadState=false");
        return result;
    }
    // Bytes beyond what was asked for, or past the end of the file the service reports, would
    // corrupt the copy being assembled: none of them is handed out.
    const uint64_t got = reply->Attachment.size();
    const uint64_t total = reply->TotalFileSize;
    // The test of `got` against `total` comes first so that the subtraction cannot wrap. With
    // total 1000 and position 950, 50 bytes are accepted and 60 are refused, since 950 > 940. An
    // empty reply is accepted at any position.
    if (got > size || (got != 0 && (got > total || position > total - got))) {
        result.StrError(L"Bad reply.");
        return result;
    }
    // Assigned only once the reply has been accepted; on each failure above, the caller's variable
    // keeps its old value.
    totalFileSize = total;
    result.Result = std::move(reply->Attachment);
    return result;
}

ResultOrErr<std::vector<DbMediaElem>> DbClientCatalogue::GetElems(uint32_t categoryType, const std::wstring& name) {
    // The category is given by type and name together. This overload and the next expect the same
    // reply class, though their requests differ.
    auto request = std::make_shared<JsonMsgDbElemsFromCategory>();
    request->CategoryType = categoryType;
    request->CategoryName = name;
    return Fetch<JsonMsgDbElemsFromCategoryResult>(*this, __func__, request,
                                                   &JsonMsgDbElemsFromCategoryResult::DbElems);
}

ResultOrErr<std::vector<DbMediaElem>> DbClientCatalogue::GetElems(const std::set<GapCategory>& categories,
                                                                  uint64_t elemMaxStamp) {
    auto request = std::make_shared<JsonMsgDbElemsFromCategories>();
    request->Categories = categories;
    // The limit is passed to the service as it is; the reply is not filtered here by stamp.
    request->ElemMaxStamp = elemMaxStamp;
    return Fetch<JsonMsgDbElemsFromCategoryResult>(*this, __func__, request,
                                                   &JsonMsgDbElemsFromCategoryResult::DbElems);
}

ResultOrErr<std::vector<DbMediaElem>> DbClientCatalogue::GetElems(const std::vector<uint32_t>& elemIds) {
    auto request = std::make_shared<JsonMsgDbElemsByIds>();
    // An empty list is sent like any other, without the shortcut that SelectBlocksByIds has. The
    // order of the ids is kept in the request.
    request->Ids = elemIds;
    return Fetch<JsonMsgDbElemsByIdsResult>(*this, __func__, request, &JsonMsgDbElemsByIdsResult::DbElems);
}

ResultOrErr<std::vector<DbMediaElem>> DbClientCatalogue::GetElems(const std::set<uint32_t>& elemIds) {
    // Converts to the vector overload, so both make the same request; the ids go out ascending and
    // unique.
    return GetElems(std::vector<uint32_t>(elemIds.begin(), elemIds.end()));
}

ResultOrErr<std::vector<DbMediaElem>> DbClientCatalogue::GetElemsByCategoryIds(const std::vector<uint32_t>& categoryIds) {
    // Here Ids are those of categories, not of elements. The reply class is its own, so mixing it
    // up with GetElems would end in "Unexpected reply."
    auto request = std::make_shared<JsonMsgDbElemsFromCategoriesByIds>();
    request->Ids = categoryIds;
    return Fetch<JsonMsgDbElemsFromCategoriesByIdsResult>(*this, __func__, request,
                                                          &JsonMsgDbElemsFromCategoriesByIdsResult::DbElems);
}

ResultOrErr<std::map<uint32_t, DbMediaElemStamp>> DbClientCatalogue::GetModifyElemStamps(
    const std::vector<uint32_t>& categoryIds) {
    auto request = std::make_shared<JsonMsgDbModifyElemsByCategories>();
    request->Ids = categoryIds;
    // The result is a map, so there is at most one stamp for each key.
    return Fetch<JsonMsgDbModifyElemsByCategoriesResult>(*this, __func__, request,
                                                         &JsonMsgDbModifyElemsByCategoriesResult::ElemStamps);
}

ResultOrErr<std::map<uint32_t, uint32_t>> DbClientCatalogue::GetModifyDates(const std::map<uint32_t, uint32_t>& dates) {
    auto request = std::make_shared<JsonMsgDbModifyDatesByCategories>();
    // The caller's map is copied into the request and stays as it was; the reply's map is returned
    // separately and not merged with it.
    request->ModifyDates = dates;
    return Fetch<JsonMsgDbModifyDatesByCategoriesResult>(*this, __func__, request,
                                                         &JsonMsgDbModifyDatesByCategoriesResult::ModifyDates);
}

std::vector<AuthUser> DbClientCatalogue::SelectUsers() {
    // An empty list may mean a failed request, so it does not show that there are no users.
    return Value<JsonMsgSelectAuthUsersResult>(*this, __func__, std::make_shared<JsonMsgSelectAuthUsers>(),
                                               &JsonMsgSelectAuthUsersResult::Users);
}

std::vector<AuthUserRight> DbClientCatalogue::GetUserRights(uint32_t userId) {
    auto request = std::make_shared<JsonMsgSelectUserRights>();
    request->UserId = userId;
    // On failure the list is empty, so a caller that looks for a right finds none and should
    // refuse, not assume.
    return Value<JsonMsgSelectUserRightsResult>(*this, __func__, request, &JsonMsgSelectUserRightsResult::UserRights);
}

bool DbClientCatalogue::CreateJwtSession(JwtSession& session) {
    auto request = std::make_shared<JsonMsgCreateJwtSession>();
    request->Session = session;
    ErrInfo ei(__func__, kCatalogueFile);
    std::shared_ptr<JsonMsgCreateJwtSessionResult> reply = Ask<JsonMsgCreateJwtSessionResult>(*this, request, ei);
    if (!reply)
        return false;
    // Only the id is copied back; the other members remain as the caller set them. After a failure
    // nothing in the session has changed.
    session.Id = reply->SessionId;
    return true;
}

JwtSession DbClientCatalogue::FindJwtSession(const std::wstring& refreshTokenId) {
    auto request = std::make_shared<JsonMsgFindJwtSession>();
    request->RefreshTokenId = refreshTokenId;
    // A failed request returns a value-initialised session. The caller must therefore check the
    // session's content before relying on it.
    return Value<JsonMsgFindJwtSessionResult>(*this, __func__, request, &JsonMsgFindJwtSessionResult::Session);
}

std::vector<JwtSession> DbClientCatalogue::GetJwtSessionsByUserId(uint32_t userId) {
    auto request = std::make_shared<JsonMsgSelectJwtSessions>();
    request->UserId = userId;
    // Empty both for a user without sessions and for a failed request.
    return Value<JsonMsgSelectJwtSessionsResult>(*this, __func__, request, &JsonMsgSelectJwtSessionsResult::Sessions);
}

bool DbClientCatalogue::DeleteJwtSession(const std::wstring& refreshTokenId) {
    auto request = std::make_shared<JsonMsgDeleteJwtSession>();
    // The session is named by its refresh token id, as in FindJwtSession, and not by the Id that
    // CreateJwtSession fills in.
    request->RefreshTokenId = refreshTokenId;
    return Acknowledged(*this, __func__, request);
}

ResultOrErr<bool> DbClientCatalogue::SendMailMessage(const MailMessage& mail) {
    auto request = std::make_shared<JsonMsgMailMessage>();
    request->Mail = mail;
    // Waits for the service's reply and keeps the error for the caller. PostMailMessage sends the
    // same message class without waiting for a reply.
    return AcknowledgedOrErr(*this, __func__, request);
}

ErrInfo DbClientCatalogue::PostMailMessage(const MailMessage& mail) {
    auto msg = std::make_shared<JsonMsgMailMessage>();
    msg->Mail = mail;
    // Success says only that the message was posted; whether the service handled the mail is not
    // known here.
    return PostToActive(__func__, msg, L"There is no active server");
}

ErrInfo DbClientCatalogue::PostToActive(const char* method, const std::shared_ptr<JsonMsg>& msg,
                                         const wchar_t* noServerText) {
    // Filled in by ChooseActiveServer and valid only when that returns true, so it must not be
    // used on the failure path.
    Redundancy::RedundancyRole role{};
    if (!ChooseActiveServer(role))
        return ErrInfo(method, kCatalogueFile).StrError(noServerText);
    // An error of Post is returned unchanged; only the lack of an active server is reported under
    // `method` with the caller's text.
    return Post(role, msg);
}

}  // namespace MelvarDbServiceCommon
