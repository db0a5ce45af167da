#pragma once

// The player's client of the database service on the redundant servers A and B. It keeps one
// JSON-over-TCP link to each configured server, logs in on every link that comes up, follows
// which server reports itself Active (A when both do), sends each request there and waits for
// its reply, and hands everything else (notifications, late replies, its own connection
// notices) to one message handler.
//
//     auto client = MelvarDbServiceCommon::CreateDoubleServerDbClient(params, loginParams, L"Player");
//     client->SetAsyncMessageHandler([](const std::shared_ptr<Network::JsonMsg>& msg) { ... });
//     if (!client->Start()) ...
//     std::shared_ptr<Network::JsonMsg> reply;
//     ErrInfo ei = client->Send(request, reply, false);  // up to 1.5 s + 10 s
//     client->Stop();
//
// The handler runs on the link thread (and on the caller's thread of Stop): it must not wait
// for a reply there, so Send called from it fails at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DbClient/RedundancyClientParams.h"
#include "DbClient/ServiceConnectionState.h"
#include "errors/ErrInfo.h"
#include "redundancy/OstrandServerRedundancyTypes.h"

namespace Network {
class JsonMsg;
}

namespace MelvarDbServiceCommon {

class BaseScheduleBlock;
class BeginEditBlockResult;
class BlockFilter;
class BlockZyrFilter;
class CustomLoginParameters;
class CustomizableParams;
class DbMediaElemStampsOverZyr;
class DbMediaElem;
class DynamicConnectionParams;
class ElemPlayLogInfo;
class ElemZyrFilter;
class EndEditBlockResult;
class GapCategory;
class MailMessage;
class RootSettings;
class Schedule;
class ScheduleBlock;
class ScheduleNetwork;
class SchedulePattern;
class ServiceSettings;
class SettingsFilters;
class ZyrBlockStamps;
class ZyrBlocks;
class ZyrMediaElemStamps;
struct AuthUser;
struct AuthUserRight;
struct DbMediaElemStamp;
struct JwtSession;

class IDbNetworkClient {
public:
    virtual ~IDbNetworkClient() = default;
};

// The operations are virtual in the order the service's other clients know them. Each request
// waits for its reply up to 1.5 s (choice of the active server) plus 10 s; only
// GetUniqueScheduleElems waits longer (10 minutes). Every wait ends at once with "Connection
// lost." when its server's link drops, and with the reading error when its reply cannot be read. An operation with a plain result returns its failure value (false, 0, empty) when the
// request fails and leaves the error to the debug log; the others fail with "Request failed."
// ("Request error" for the block selections) carrying the cause, or "Unexpected reply." when the
// service answers with another message. No operation retries.
class IDoubleServerDbClient : public IDbNetworkClient {
public:
    using MessageHandler = std::function<void(const std::shared_ptr<Network::JsonMsg>&)>;

    virtual std::wstring GetClientName() const = 0;
    virtual std::wstring GetClientId() const = 0;
    virtual ErrInfo LoginAsync(const std::wstring& login, const std::wstring& password) = 0;
    virtual ServiceSettings GetServiceSettings() = 0;
    // Posts "unsubscribe_request" with "handle_id" 0 to the active server; awaits no reply.
    virtual bool UnSubscribeAllEvents() = 0;
    virtual std::vector<std::shared_ptr<CustomLoginParameters>> GetAllConnectedApp() = 0;
    virtual bool SetCustomizableParams(const std::wstring& clientId, const CustomizableParams& params) = 0;
    virtual bool SetDynamicParams(const DynamicConnectionParams& params) = 0;
    virtual std::vector<ScheduleNetwork> GetNetworks() = 0;
    virtual std::vector<Schedule> GetSchedules(uint32_t networkId) = 0;
    // Subscriptions: the id of the subscription, 0 on failure; their notifications reach the
    // message handler. The client keeps no record of them.
    virtual uint64_t SubscribeToBlockChangeEvents(const BlockFilter& filter) = 0;
    virtual bool UnSubscribeFromBlockChangeEvents(uint64_t subscriptionId) = 0;
    // Writes the service's block id and time stamp into `block` on success.
    virtual bool CreateBlock(ScheduleBlock& block) = 0;
    virtual bool CreateBlocks(const std::vector<BaseScheduleBlock>& blocks) = 0;
    virtual ResultOrErr<std::vector<ScheduleBlock>> SelectBlocks(const BlockFilter& filter) = 0;
    virtual ResultOrErr<std::vector<ScheduleBlock>> SelectBlocksInfo(const BlockFilter& filter) = 0;
    // The set form calls the vector form; no ids: an empty list at once, nothing sent.
    virtual ResultOrErr<std::vector<ScheduleBlock>> SelectBlocksByIds(uint32_t scheduleId,
                                                                      const std::set<uint32_t>& blockIds) = 0;
    virtual ResultOrErr<std::vector<ScheduleBlock>> SelectBlocksByIds(uint32_t scheduleId,
                                                                      const std::vector<uint32_t>& blockIds) = 0;
    // One entry per block id; a later block with the same id replaces the earlier one.
    virtual ResultOrErr<std::map<uint32_t, BeginEditBlockResult>> BlockBeginEdit(const ScheduleBlock& block) = 0;
    virtual ResultOrErr<std::map<uint32_t, BeginEditBlockResult>> BlocksBeginEdit(
        const std::vector<ScheduleBlock>& blocks) = 0;
    virtual ResultOrErr<std::map<uint32_t, EndEditBlockResult>> BlockEndEdit(const ScheduleBlock& block) = 0;
    virtual ResultOrErr<std::map<uint32_t, EndEditBlockResult>> BlocksEndEdit(
        const std::vector<ScheduleBlock>& blocks) = 0;
    virtual ErrInfo BlockCancelEdit(uint32_t blockId) = 0;
    virtual ErrInfo BlocksDelete(uint32_t scheduleId, const std::set<uint32_t>& blockIds) = 0;
    virtual ResultOrErr<std::set<std::wstring>> GetUniqueScheduleElems(int64_t from, int64_t to) = 0;
    virtual ResultOrErr<ScheduleBlock> GetZyrBlock(const BlockZyrFilter& filter) = 0;
    virtual ResultOrErr<ZyrBlocks> GetZyrBlocks(const BlockZyrFilter& filter) = 0;
    virtual ResultOrErr<ZyrBlockStamps> GetZyrBlockStamps(const BlockZyrFilter& filter) = 0;
    virtual ResultOrErr<ZyrMediaElemStamps> GetZyrElementStamps(const ElemZyrFilter& filter) = 0;
    virtual ResultOrErr<DbMediaElemStampsOverZyr> GetDbElementStampsOverZyr(std::optional<uint64_t> timeStamp) = 0;
    // Writes the service's pattern id and time stamp into `pattern` on success.
    virtual bool CreatePattern(SchedulePattern& pattern) = 0;
    virtual std::vector<SchedulePattern> SelectPatterns(uint32_t scheduleId) = 0;
    // The pattern's new time stamp; 0 on failure.
    virtual uint64_t UpdatePattern(const SchedulePattern& pattern) = 0;
    virtual bool DeletePattern(const SchedulePattern& pattern) = 0;
    virtual uint64_t SubscribeToElemPlayLog() = 0;
    virtual bool UnSubscribeFromElemPlayLog(uint64_t subscriptionId) = 0;
    virtual bool SendElemPlayLog(const ElemPlayLogInfo& item) = 0;
    // `items` is empty afterwards, whatever the outcome.
    virtual bool SendElemPlayLog(std::vector<ElemPlayLogInfo>&& items) = 0;
    // The service's result flag; its time stamp is written into the record.
    virtual bool CreateOrUpdateSettings(const std::shared_ptr<RootSettings>& settings) = 0;
    virtual bool AppendSettings(const std::shared_ptr<RootSettings>& settings) = 0;
    // `logs` is empty afterwards, whatever the outcome.
    virtual ResultOrErr<bool> AppendLogs(std::vector<std::shared_ptr<RootSettings>>&& logs) = 0;
    virtual bool DeleteSettingsDb(const std::wstring& key) = 0;
    virtual bool DeleteSettingsFs(const std::wstring& key) = 0;
    virtual uint64_t GetTimeModifyDb(const std::wstring& key) = 0;
    virtual uint64_t GetTimeModifyFs(const std::wstring& key) = 0;
    virtual bool IsSyncMaster(const std::wstring& key, const std::wstring& ownerId, bool force) = 0;
    virtual ResultOrErr<std::shared_ptr<RootSettings>> SelectSettingsDb(const std::wstring& key) = 0;
    virtual ResultOrErr<std::shared_ptr<RootSettings>> SelectSettingsFs(const std::wstring& key, bool isTextData) = 0;
    virtual uint64_t SubscribeToSettingsChangeEvents() = 0;
    virtual uint64_t SubscribeToSettingsChangeEvents(const SettingsFilters& filters) = 0;
    virtual bool UnSubscribeFromSettingsChangeEvents(uint64_t subscriptionId) = 0;
    // One range of a file: at most `size` bytes from `position`; the file's whole size goes to
    // `totalFileSize`. "ReadState=false" when the service could not read it (the total is then
    // left alone); "Bad reply." when the service sends more than asked or past the file's end.
    virtual ResultOrErr<std::vector<uint8_t>> DownloadFile(const std::wstring& filePath, uint64_t position,
                                                           uint64_t size, uint64_t& totalFileSize) = 0;
    virtual ResultOrErr<std::vector<DbMediaElem>> GetElems(uint32_t categoryType, const std::wstring& name) = 0;
    virtual ResultOrErr<std::vector<DbMediaElem>> GetElems(const std::set<GapCategory>& categories,
                                                           uint64_t elemMaxStamp) = 0;
    virtual ResultOrErr<std::vector<DbMediaElem>> GetElems(const std::vector<uint32_t>& elemIds) = 0;
    // Calls the vector form with the ids in ascending order.
    virtual ResultOrErr<std::vector<DbMediaElem>> GetElems(const std::set<uint32_t>& elemIds) = 0;
    virtual ResultOrErr<std::vector<DbMediaElem>> GetElemsByCategoryIds(const std::vector<uint32_t>& categoryIds) = 0;
    virtual ResultOrErr<std::map<uint32_t, DbMediaElemStamp>> GetModifyElemStamps(
        const std::vector<uint32_t>& categoryIds) = 0;
    virtual ResultOrErr<std::map<uint32_t, uint32_t>> GetModifyDates(const std::map<uint32_t, uint32_t>& dates) = 0;
    virtual std::vector<AuthUser> SelectUsers() = 0;
    virtual std::vector<AuthUserRight> GetUserRights(uint32_t userId) = 0;
    // Writes the service's session id into `session` on success.
    virtual bool CreateJwtSession(JwtSession& session) = 0;
    // A default session when none is found or the request fails.
    virtual JwtSession FindJwtSession(const std::wstring& refreshTokenId) = 0;
    virtual std::vector<JwtSession> GetJwtSessionsByUserId(uint32_t userId) = 0;
    virtual bool DeleteJwtSession(const std::wstring& refreshTokenId) = 0;
    virtual ResultOrErr<bool> SendMailMessage(const MailMessage& mail) = 0;
    // Posted to the active server; awaits no reply.
    virtual ErrInfo PostMailMessage(const MailMessage& mail) = 0;

    virtual bool Start() = 0;
    virtual void Stop() = 0;
    // Installed before Start and not replaced while the links are up.
    virtual void SetAsyncMessageHandler(MessageHandler handler) = 0;
    virtual bool IsLinkActive(Redundancy::RedundancyRole role) const = 0;
    virtual bool IsConnected(Redundancy::RedundancyRole role) const = 0;
    virtual bool IsActive(Redundancy::RedundancyRole role) const = 0;
    virtual bool IsAtLeastOneConnection() const = 0;
    virtual Redundancy::ServicesControl GetServicesControlState(Redundancy::RedundancyRole role) const = 0;
    virtual ServiceConnectionState GetConnectionState() const = 0;
    virtual ErrInfo GetRedundancyModeAsync() = 0;
    virtual ErrInfo SetActiveAsync(Redundancy::RedundancyRole role) = 0;

    // The mechanics under the operations.
    // Waits for the reply of `request` from that server: "No active link" before Start, "Can
    // not send message.", "Reply timeout.", "Bad reply.", the server's "error" text (or the
    // error of a reply that could not be read), "Connection lost." (its server's link dropped),
    // "Client stopped.". `longWait` waits LongReplyTimeout in place of ReplyTimeout.
    virtual ErrInfo Send(Redundancy::RedundancyRole role, const std::shared_ptr<Network::JsonMsg>& request,
                         std::shared_ptr<Network::JsonMsg>& reply, bool longWait) = 0;
    // The same to the active server; "There is no active server" when none is found in time.
    virtual ErrInfo Send(const std::shared_ptr<Network::JsonMsg>& request, std::shared_ptr<Network::JsonMsg>& reply,
                         bool longWait) = 0;
    // Sends without waiting: "There is no active link", "Can not post message".
    virtual ErrInfo Post(Redundancy::RedundancyRole role, const std::shared_ptr<Network::JsonMsg>& msg) = 0;
    virtual ErrInfo LoginAsync(Redundancy::RedundancyRole role, const std::wstring& login,
                               const std::wstring& password) = 0;
};

// The waits of the client; tests shorten them.
struct DoubleServerDbClientTimes {
    std::chrono::milliseconds ReplyTimeout{10000};
    std::chrono::milliseconds ActiveServerWait{1500};
    // The wait of a request that may take the server long (GetUniqueScheduleElems).
    std::chrono::milliseconds LongReplyTimeout{600000};
};

// Nothing starts and no link exists until Start. `loginParams` is sent in every "login" and
// takes the client name as its client id.
std::shared_ptr<IDoubleServerDbClient> CreateDoubleServerDbClient(const RedundancyDoubleClientParams& params,
                                                                  std::shared_ptr<CustomLoginParameters> loginParams,
                                                                  const std::wstring& clientName,
                                                                  const DoubleServerDbClientTimes& times = {});

}  // namespace MelvarDbServiceCommon
