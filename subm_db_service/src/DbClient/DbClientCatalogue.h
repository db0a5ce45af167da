/*
 * Sits between the client interface and the code that keeps the connections, and declares the data
 * operations so that they need nothing but a way to send and a way to find the active server.
 * Outcomes come back in three forms: a plain value or bool with no room for an error text, a
 * ResultOrErr that carries a value or an error, and an ErrInfo alone. The subscribing calls return
 * a 64-bit number that the matching unsubscribe call takes back. An operation that waits through
 * Send fails when called from the message handler, because Send refuses to wait on the thread that
 * delivers replies.
 */
#pragma once

// The database client's operations, each a request through Send (or a post) with the reply
// turned into its result. Independent of how the links work: the client derives from this and
// supplies Send, Post and the choice of the active server.

#include "DbClient/IDoubleServerDbClient.h"

namespace MelvarDbServiceCommon {

// Adds no data members, so connection state and locking stay with the derived client. The class
// remains abstract until ChooseActiveServer is defined.
class DbClientCatalogue : public IDoubleServerDbClient {
public:
    ServiceSettings GetServiceSettings() override;
    bool UnSubscribeAllEvents() override;
    std::vector<std::shared_ptr<CustomLoginParameters>> GetAllConnectedApp() override;
    bool SetCustomizableParams(const std::wstring& clientId, const CustomizableParams& params) override;
    bool SetDynamicParams(const DynamicConnectionParams& params) override;
    std::vector<ScheduleNetwork> GetNetworks() override;
    std::vector<Schedule> GetSchedules(uint32_t networkId) override;
    // Keep the returned number: UnSubscribeFromBlockChangeEvents identifies the subscription by it
    // alone.
    uint64_t SubscribeToBlockChangeEvents(const BlockFilter& filter) override;
    bool UnSubscribeFromBlockChangeEvents(uint64_t subscriptionId) override;
    // The block is taken by non-const reference, so the call can change the caller's object.
    // CreateBlocks takes a const list and can hand nothing back through it.
    bool CreateBlock(ScheduleBlock& block) override;
    bool CreateBlocks(const std::vector<BaseScheduleBlock>& blocks) override;
    ResultOrErr<std::vector<ScheduleBlock>> SelectBlocks(const BlockFilter& filter) override;
    ResultOrErr<std::vector<ScheduleBlock>> SelectBlocksInfo(const BlockFilter& filter) override;
    // A set holds each id once and in ascending order, while the vector overload can be given
    // repeated ids in any order.
    ResultOrErr<std::vector<ScheduleBlock>> SelectBlocksByIds(uint32_t scheduleId,
                                                              const std::set<uint32_t>& blockIds) override;
    ResultOrErr<std::vector<ScheduleBlock>> SelectBlocksByIds(uint32_t scheduleId,
                                                              const std::vector<uint32_t>& blockIds) override;
    // One block also yields a map, the same type as BlocksBeginEdit returns, so both results can
    // be read by the same code.
    ResultOrErr<std::map<uint32_t, BeginEditBlockResult>> BlockBeginEdit(const ScheduleBlock& block) override;
    ResultOrErr<std::map<uint32_t, BeginEditBlockResult>> BlocksBeginEdit(
        const std::vector<ScheduleBlock>& blocks) override;
    ResultOrErr<std::map<uint32_t, EndEditBlockResult>> BlockEndEdit(const ScheduleBlock& block) override;
    ResultOrErr<std::map<uint32_t, EndEditBlockResult>> BlocksEndEdit(const std::vector<ScheduleBlock>& blocks) override;
    ErrInfo BlockCancelEdit(uint32_t blockId) override;
    ErrInfo BlocksDelete(uint32_t scheduleId, const std::set<uint32_t>& blockIds) override;
    ResultOrErr<std::set<std::wstring>> GetUniqueScheduleElems(int64_t from, int64_t to) override;
    ResultOrErr<ScheduleBlock> GetZyrBlock(const BlockZyrFilter& filter) override;
    ResultOrErr<ZyrBlocks> GetZyrBlocks(const BlockZyrFilter& filter) override;
    ResultOrErr<ZyrBlockStamps> GetZyrBlockStamps(const BlockZyrFilter& filter) override;
    ResultOrErr<ZyrMediaElemStamps> GetZyrElementStamps(const ElemZyrFilter& filter) override;
    // An absent timeStamp is a different argument from a stamp of 0, so pass std::nullopt when
    // there is none.
    ResultOrErr<DbMediaElemStampsOverZyr> GetDbElementStampsOverZyr(std::optional<uint64_t> timeStamp) override;
    bool CreatePattern(SchedulePattern& pattern) override;
    std::vector<SchedulePattern> SelectPatterns(uint32_t scheduleId) override;
    uint64_t UpdatePattern(const SchedulePattern& pattern) override;
    bool DeletePattern(const SchedulePattern& pattern) override;
    uint64_t SubscribeToElemPlayLog() override;
    bool UnSubscribeFromElemPlayLog(uint64_t subscriptionId) override;
    bool SendElemPlayLog(const ElemPlayLogInfo& item) override;
    // Takes an rvalue, so a named vector has to be passed with std::move and its contents not
    // relied on afterwards.
    bool SendElemPlayLog(std::vector<ElemPlayLogInfo>&& items) override;
    bool CreateOrUpdateSettings(const std::shared_ptr<RootSettings>& settings) override;
    bool AppendSettings(const std::shared_ptr<RootSettings>& settings) override;
    // There are two levels of outcome: the error, and the bool inside a successful result. Check
    // the error before reading the bool.
    ResultOrErr<bool> AppendLogs(std::vector<std::shared_ptr<RootSettings>>&& logs) override;
    bool DeleteSettingsDb(const std::wstring& key) override;
    bool DeleteSettingsFs(const std::wstring& key) override;
    uint64_t GetTimeModifyDb(const std::wstring& key) override;
    uint64_t GetTimeModifyFs(const std::wstring& key) override;
    bool IsSyncMaster(const std::wstring& key, const std::wstring& ownerId, bool force) override;
    ResultOrErr<std::shared_ptr<RootSettings>> SelectSettingsDb(const std::wstring& key) override;
    ResultOrErr<std::shared_ptr<RootSettings>> SelectSettingsFs(const std::wstring& key, bool isTextData) override;
    uint64_t SubscribeToSettingsChangeEvents() override;
    uint64_t SubscribeToSettingsChangeEvents(const SettingsFilters& filters) override;
    bool UnSubscribeFromSettingsChangeEvents(uint64_t subscriptionId) override;
    // Has two outputs, the bytes in the result and totalFileSize through the reference, which must
    // be bound to a real uint64_t variable.
    ResultOrErr<std::vector<uint8_t>> DownloadFile(const std::wstring& filePath, uint64_t position, uint64_t size,
                                                   uint64_t& totalFileSize) override;
    ResultOrErr<std::vector<DbMediaElem>> GetElems(uint32_t categoryType, const std::wstring& name) override;
    ResultOrErr<std::vector<DbMediaElem>> GetElems(const std::set<GapCategory>& categories,
                                                   uint64_t elemMaxStamp) override;
    ResultOrErr<std::vector<DbMediaElem>> GetElems(const std::vector<uint32_t>& elemIds) override;
    // A bare list such as {1, 2} fits both this overload and the vector one, so the call must name
    // the container type to compile.
    ResultOrErr<std::vector<DbMediaElem>> GetElems(const std::set<uint32_t>& elemIds) override;
    ResultOrErr<std::vector<DbMediaElem>> GetElemsByCategoryIds(const std::vector<uint32_t>& categoryIds) override;
    ResultOrErr<std::map<uint32_t, DbMediaElemStamp>> GetModifyElemStamps(
        const std::vector<uint32_t>& categoryIds) override;
    ResultOrErr<std::map<uint32_t, uint32_t>> GetModifyDates(const std::map<uint32_t, uint32_t>& dates) override;
    std::vector<AuthUser> SelectUsers() override;
    std::vector<AuthUserRight> GetUserRights(uint32_t userId) override;
    // The session is passed by non-const reference, so the caller's object can be changed by the
    // call.
    bool CreateJwtSession(JwtSession& session) override;
    JwtSession FindJwtSession(const std::wstring& refreshTokenId) override;
    std::vector<JwtSession> GetJwtSessionsByUserId(uint32_t userId) override;
    bool DeleteJwtSession(const std::wstring& refreshTokenId) override;
    ResultOrErr<bool> SendMailMessage(const MailMessage& mail) override;
    // Returns only an ErrInfo, with no result value as SendMailMessage has.
    ErrInfo PostMailMessage(const MailMessage& mail) override;

protected:
    // The active server (A when both report Active), waiting for one as Send does; false at
    // once while no server is even connecting.
    virtual bool ChooseActiveServer(Redundancy::RedundancyRole& role) const = 0;
    // Posts `msg` to the active server; `noServerText` when there is none.
    ErrInfo PostToActive(const char* method, const std::shared_ptr<Network::JsonMsg>& msg,
                          const wchar_t* noServerText);
};

}  // namespace MelvarDbServiceCommon
