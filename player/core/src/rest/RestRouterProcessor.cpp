// The router's audio-processor routes (42 to 61 of the table). They only move JSON between the
// request and the API; the API answers in one of three kinds (a document always, a document or
// nothing, done or not) and each kind is answered one way, with the route's own title on failure.
// Preset and parameter-set names reach files only through the processor's preset store, which
// refuses names that are no plain file names.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "api/IVexoServerApi.h"
#include "rest/RestRouter.h"
#include "web/RestinioHelpers.h"

namespace RestApi {

namespace rest_router_processor {

// The prefix ends in a slash because _AddElementRoute appends the bare action name, giving for
// instance /api/audioprocessor/preset/element/:ElementIndex/load_parameters. The name after the
// colon has to match the one that method asks the route parameters for.
constexpr const char* kElementPrefix = "/api/audioprocessor/preset/element/:ElementIndex/";

}  // namespace rest_router_processor

namespace rrpr = rest_router_processor;

// Answers the calls that give a document or nothing. Ok alone decides: a document that came with a
// failed result is not sent, and the client gets the title with 400.
RestRouter::RequestHandlingStatus RestRouter::_ReplyDocument(const RequestHandle& request, const ApiJsonResult& result,
                                                             const wchar_t* title) const {
    if (!result.Ok)
        return ReplyTitled(request, title, 400);
    return ReplyJson(request, result.Document);
}

// Answers the calls that report no more than done or not done. Success has no document to send, so
// the reply is empty; failure is 400 with the route's title.
RestRouter::RequestHandlingStatus RestRouter::_ReplyDone(const RequestHandle& request, bool done,
                                                         const wchar_t* title) const {
    if (!done)
        return ReplyTitled(request, title, 400);
    return ReplyEmpty(request);
}

// Registers a route for one processor element and takes the index decoding off its handler, which
// receives a finished number. The handler is moved into the stored closure and lives there, so
// callers may pass a temporary lambda; what that lambda captures must still live as long as the
// route does.
void RestRouter::_AddElementRoute(Web::Restinio::HttpMethod method, const char* action,
                                  std::function<RequestHandlingStatus(const RequestHandle&, unsigned)> handler) {
    Add(method, std::string(rrpr::kElementPrefix) + action,
        [this, handler = std::move(handler)](const RequestHandle& r, const Web::Restinio::RouteParams& p) {
            // The index is judged before any body.
            const auto text = p.Get("ElementIndex");
            // A missing parameter and one that StrictNumber refuses both end as an empty optional
            // and get the same 404. The test is on the optional and not on the number, so index 0
            // is a valid element and reaches the handler.
            const std::optional<uint32_t> index = text ? StrictNumber(*text) : std::nullopt;
            if (!index)
                return ReplyTitled(r, L"Undefined element index", 404);
            return handler(r, *index);
        });
}

void RestRouter::_AddProcessorRoutes() {
    using Web::Restinio::HttpMethod;
    using Web::Restinio::RouteParams;
    // This route and the next two take the API's document as it is: these calls have no failure to
    // report, so no title is needed.
    Add(HttpMethod::Get, "/api/audioprocessor/status",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyJson(r, _api.IsAudioProcessorPresent()); });
    Add(HttpMethod::Get, "/api/audioprocessor/presets_list", [this](const RequestHandle& r, const RouteParams&) {
        return ReplyJson(r, _api.GetAudioProcessorPresetsList());
    });
    Add(HttpMethod::Get, "/api/audioprocessor/preset/current", [this](const RequestHandle& r, const RouteParams&) {
        return ReplyJson(r, _api.GetCurrentAudioProcessorPreset());
    });
    Add(HttpMethod::Put, "/api/audioprocessor/preset/current", [this](const RequestHandle& r, const RouteParams&) {
        // No query: false; any parameter: true, unless "Alt" is there, whose strtol reading
        // decides by its low 32 bits.
        const auto query = SplitQuery(r.Query());
        // Worked through: no query gives false, "x=1" gives true, "Alt=0" gives false and "Alt=2"
        // gives true. "Alt=abc" gives false, since strtol reads 0 where it finds no digits. If Alt
        // is repeated, its first value counts.
        bool alternative = !query.empty();
        if (const auto alt = query.find("Alt"); alt != query.end() && !alt->second.empty())
            alternative = static_cast<uint32_t>(std::strtol(alt->second.front().c_str(), nullptr, 10)) != 0;
        const JSON::Value body = Body(r);
        // Failure is a 404 here, which is why the route does not go through _ReplyDone with its
        // 400.
        if (!_api.SwitchAudioProcessorPreset(body, alternative))
            return ReplyTitled(r, L"Can`t switch audioprocessor preset", 404);
        return ReplyEmpty(r);
    });
    Add(HttpMethod::Get, "/api/audioprocessor/preset/gui_template", [this](const RequestHandle& r, const RouteParams&) {
        return _ReplyDocument(r, _api.GetCurrentAudioProcessorInfo(), L"Can`t get audioprocessor GUI template");
    });
    // Four methods share this path: Get returns the contents, Put loads them from the request,
    // Post writes them to a file and Delete removes a preset. A change to the path has to be made
    // in all four.
    Add(HttpMethod::Get, "/api/audioprocessor/preset/contents", [this](const RequestHandle& r, const RouteParams&) {
        return _ReplyDocument(r, _api.SaveAudioProcessorToJson(), L"Can`t get audioprocessor preset contents");
    });
    Add(HttpMethod::Put, "/api/audioprocessor/preset/contents", [this](const RequestHandle& r, const RouteParams&) {
        // The body is parsed as an argument of the call, so if parsing throws, the processor has
        // not been touched.
        return _ReplyDone(r, _api.LoadAudioProcessorFromJson(Body(r)), L"Can`t load audioprocessor parameters");
    });
    Add(HttpMethod::Post, "/api/audioprocessor/preset/contents", [this](const RequestHandle& r, const RouteParams&) {
        return _ReplyDone(r, _api.SaveAudioProcessorToFile(Body(r)), L"Can`t write custom audioprocessor preset file");
    });
    Add(HttpMethod::Delete, "/api/audioprocessor/preset/contents", [this](const RequestHandle& r, const RouteParams&) {
        return _ReplyDone(r, _api.DeleteAudioProcessorPreset(Body(r)),
                          L"Can`t delete custom audioprocessor preset file");
    });
    // This path has one segment after "element" where the element routes have two, an index and an
    // action, so the two shapes do not compete for a request. It is registered with Add directly
    // because it carries no index.
    Add(HttpMethod::Put, "/api/audioprocessor/preset/element/connect_output",
        [this](const RequestHandle& r, const RouteParams&) {
            return _ReplyDone(r, _api.AudioProcessorConnectOutputTo(Body(r)),
                              L"Can`t throughconnect element's source to audioprocessor output");
        });
    // The index is the whole request here; a body, if sent, is not read.
    _AddElementRoute(HttpMethod::Put, "set_factory_defaults", [this](const RequestHandle& r, unsigned index) {
        return _ReplyDone(r, _api.AudioProcessorDefaultElement(index), L"Can`t set factory defaults for given element");
    });
    // The parameters themselves come in the body, whereas load_parameters further down passes its
    // body to the operation that loads from a file. Both share one failure title, so the title
    // does not tell which route failed.
    _AddElementRoute(HttpMethod::Put, "upload_parameters", [this](const RequestHandle& r, unsigned index) {
        return _ReplyDone(r, _api.LoadAudioProcessorElementFromJson(index, Body(r)), L"Can`t load element parameters");
    });
    _AddElementRoute(HttpMethod::Get, "download_parameters", [this](const RequestHandle& r, unsigned index) {
        return _ReplyDocument(r, _api.SaveAudioProcessorElementToJson(index), L"Can`t obtain element parameters");
    });
    // Needs an index although it lists saved presets: the list is asked for one element, as are
    // the load, save and delete routes beside it.
    _AddElementRoute(HttpMethod::Get, "saved_parameters_list", [this](const RequestHandle& r, unsigned index) {
        return _ReplyDocument(r, _api.GetAudioProcessorElementPresetsList(index), L"Can`t obtain element presets list");
    });
    _AddElementRoute(HttpMethod::Put, "load_parameters", [this](const RequestHandle& r, unsigned index) {
        return _ReplyDone(r, _api.LoadAudioProcessorElementFromFile(index, Body(r)), L"Can`t load element parameters");
    });
    _AddElementRoute(HttpMethod::Post, "save_parameters", [this](const RequestHandle& r, unsigned index) {
        return _ReplyDone(r, _api.SaveAudioProcessorElementToFile(index, Body(r)), L"Can`t obtain element parameters");
    });
    // Get on saved_parameters_list and Delete on saved_parameters are different paths, unlike the
    // preset contents, where the method alone tells the operations apart.
    _AddElementRoute(HttpMethod::Delete, "saved_parameters", [this](const RequestHandle& r, unsigned index) {
        return _ReplyDone(r, _api.DeleteAudioProcessorElementPreset(index, Body(r)), L"Can`t delete element parameters");
    });
    _AddElementRoute(HttpMethod::Get, "parameter_values", [this](const RequestHandle& r, unsigned index) {
        return _ReplyDocument(r, _api.GetAudioProcessorElemParameterValues(index),
                              L"Can`t obtain audioprocessor parameters");
    });
    // Covers the whole preset, so it has no index and is registered outside the element prefix;
    // parameter_values above answers for one element.
    Add(HttpMethod::Get, "/api/audioprocessor/preset/all_parameters", [this](const RequestHandle& r, const RouteParams&) {
        return _ReplyDocument(r, _api.GetAllAudioProcessorParameterValues(), L"Can`t obtain audioprocessor parameters");
    });
    // A Put that answers with a document instead of an empty reply: the call that sets the value
    // also returns parameters, so the client needs no second request to read them. On failure
    // nothing but the title goes out.
    Add(HttpMethod::Put, "/api/audioprocessor/preset/parameter", [this](const RequestHandle& r, const RouteParams&) {
        return _ReplyDocument(r, _api.SetAudioProcessorParameterGetElemParams(Body(r)),
                              L"Can`t set audioprocessor parameter value");
    });
}

}  // namespace RestApi
