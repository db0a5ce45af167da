#pragma once

// The REST API of the player service: the "/notify" WebSocket route and the route table over
// IVexoServerApi, on top of the router base (CORS, sessions, rights, identity and proxy routes).
// Handlers only translate between HTTP and the API; the readers and reply forms every route
// shares are the protected helpers below, so each group of routes uses the same rules:
// - numeric path parameters: StreamNumber (leading digits, anything else 0) or StrictNumber
//   (a whole decimal number or a failure);
// - bodies: Body (422 for a body that is no JSON);
// - replies: ReplyJson (compact text), ReplyEmpty, ReplyResultObject ({"Result": bool}, 200),
//   ReplyTitled (the base's error object).
// Rights: every GET is open to any user with a session, every other method needs admin_mode,
// and the paths with a rights context need admin_mode whatever the method.
//
// The table is built once by the constructor and only read afterwards, so handlers run on the
// I/O threads concurrently without locks; what an operation needs of the brain is the API's
// concern.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/ErrInfo.h"
#include "json/json_value.h"
#include "web/RestinoRouterBase.h"

class IVexoServerApi;
struct ApiDocumentAndError;
struct ApiJsonResult;

namespace RestApi {

class RestRouter : public Core::RestinoRouterBase {
public:
    // Secret members are answered as this text; a PUT carrying it keeps the stored value.
    static constexpr const wchar_t* kSecretMask = L"********";
    // How long a changing request waits for its change to reach the disk before it is answered
    // 503, not confirmed yet. A storage that fails answers 507 at once; this bound is for one
    // that is only slow: a busy disk (a card beside recordings, flushes queued behind other
    // writers) takes a few seconds for the handful of flushes of one change. The wait holds no
    // I/O thread, and it ends before the HTTP server gives up on a request (10 s).
    static constexpr std::chrono::milliseconds kStoreConfirmLimit{8000};

    RestRouter(IVexoServerApi& api, Options options);
    ~RestRouter() override;

    JSON::Value GetDataArrayForProxy() const override;

protected:
    IVexoServerApi& Api() const { return _api; }

    // An unsigned decimal number read from the start of the text as a text stream reads it
    // (leading blanks skipped, a "+" allowed); no number gives 0, digits beyond 64 bits give the
    // largest value. Routes truncate to their width.
    static uint64_t StreamNumber(std::string_view text);
    // A whole unsigned 32-bit decimal number, nothing else.
    static std::optional<uint32_t> StrictNumber(std::string_view text);
    static JSON::Value Body(const RequestHandle& request);
    // The first value of the query key (percent-decoded), or nothing.
    static std::optional<std::string> QueryValue(const RequestHandle& request, const std::string& key);

    RequestHandlingStatus ReplyJson(const RequestHandle& request, const JSON::Value& json) const;
    RequestHandlingStatus ReplyEmpty(const RequestHandle& request) const;
    RequestHandlingStatus ReplyResultObject(const RequestHandle& request, bool result) const;
    RequestHandlingStatus ReplyTitled(const RequestHandle& request, const std::wstring& title, uint16_t code) const;
    // A JSON array of the records' own JSON, in order ("[]" when there are none).
    template <class Record>
    static JSON::Value RecordArray(const std::vector<Record>& records) {
        JSON::Value array;
        array.SetTypeArray();
        array.SetArraySize(records.size());
        for (size_t i = 0; i < records.size(); ++i)
            records[i].GetToJson(array[static_cast<unsigned long>(i)]);
        return array;
    }
    template <class Record>
    RequestHandlingStatus ReplyRecord(const RequestHandle& request, const Record& record) const {
        JSON::Value json;
        record.GetToJson(json);
        return ReplyJson(request, json);
    }

private:
    // MPX/RDS, netplan, NTP, updates and uploads (RestRouterSystem.cpp).
    void _AddMpxRdsAndNetplanRoutes();
    void _AddNtpUpdateAndUploadRoutes();
    // GET answers the document the operation fills, PUT the body the operation took; an error
    // is 400 with its text as the title. A PUT body without `required` (when given), the member
    // the document exists for, is 422 and reaches no operation.
    void _AddSystemDocumentRoutes(const char* path, std::function<ErrInfo(JSON::Value&)> get,
                                  std::function<ErrInfo(const JSON::Value&)> set, const wchar_t* required = nullptr);
    // GET and PUT of one MPX/RDS document: an error text, or an answer that is no object
    // ("internal REST API error"), is 400 with the route's title and the text.
    void _AddMpxRdsRoutes(const char* path, const wchar_t* getTitle, std::function<ApiDocumentAndError()> get,
                          const wchar_t* setTitle, std::function<ApiDocumentAndError(const JSON::Value&)> set);
    // The status alone, no error object.
    RequestHandlingStatus _ReplyBareStatus(const RequestHandle& request, uint16_t code) const;

    void _AddInformationRoutes();
    void _AddPlaybackRoutes();
    void _AddSettingsRoutes();
    void _AddProcessorRoutes();
    void _AddDeviceRoutes();
    // A route under ".../element/:ElementIndex/": 404 "Undefined element index" unless the
    // index is a whole unsigned decimal number, judged before any body.
    void _AddElementRoute(Web::Restinio::HttpMethod method, const char* action,
                          std::function<RequestHandlingStatus(const RequestHandle&, unsigned)> handler);
    // The processor's answers: a document or nothing (400 with the title), done or not (200
    // empty, or 400 with the title).
    RequestHandlingStatus _ReplyDocument(const RequestHandle& request, const ApiJsonResult& result,
                                         const wchar_t* title) const;
    RequestHandlingStatus _ReplyDone(const RequestHandle& request, bool done, const wchar_t* title) const;

    IVexoServerApi& _api;
    // The answer of "/api/version", which holds for the life of the process.
    std::string _versionText;
    // The answers of "/api/play/get_state" for each play mode (by its value), not playing and
    // playing.
    static constexpr size_t kPlayModes = 3;
    std::array<std::string, 2 * kPlayModes> _playerStateTexts;
};

}  // namespace RestApi
