// The router's schedule and play-control routes (13 to 31 of the table): each reads its request,
// calls one play-control or schedule-view operation of the API and answers.

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "api/IVexoServerApi.h"
#include "records/PlayerEnums.h"
#include "records/RetransmissionChannels.h"
#include "rest/RestRouter.h"
#include "text/text_conv.h"
#include "time/DateTime.h"
#include "web/RestinioHelpers.h"

namespace RestApi {

namespace rest_router_playback {

// A truth value in its alphabetic form: a text that begins with the word true (blanks before
// it skipped) is true, any other text false.
bool AlphaTruth(std::string_view text) {
    // The index moves over the blanks and the comparison begins where it stops: two blanks before
    // "true1" leave it at 2, and "true1" counts as true. A text of nothing but blanks ends with
    // the index equal to the size, where substr still gives an empty view, so the answer is false.
    // Case matters: "True" is false.
    size_t at = 0;
    // The cast is needed because std::isspace is undefined for negative values, which UTF-8 bytes
    // above 127 become where char is signed.
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    return text.substr(at).starts_with("true");
}

// Request texts arrive as UTF-8, while the API and the mode table take wide strings, so the
// handlers convert at the point of the call.
std::wstring Wide(std::string_view utf8) {
    return text::UTF8_UTF16(utf8);
}

}  // namespace rest_router_playback

namespace rrp = rest_router_playback;

// The handlers registered here capture this, so the router has to outlive them. Required
// parameters are checked before the API is called, which keeps a refused request from changing the
// player. The function also fills the ready-made state texts that the get_state handler reads, so
// it must have run before that route is served.
void RestRouter::_AddPlaybackRoutes() {
    using Web::Restinio::HttpMethod;
    using Web::Restinio::RouteParams;
    Add(HttpMethod::Get, "/api/schedule/get_clock_size_infos", [this](const RequestHandle& r, const RouteParams&) {
        const std::optional<std::string> date = QueryValue(r, "Date");
        if (!date)
            return ReplyTitled(r, L"Query parameters is not valid", 400);
        return ReplyRecord(r, ClockSizeInfos{_api.GetClockSizeInfos(rrp::Wide(*date))});
    });
    Add(HttpMethod::Get, "/api/schedule/get_clocks", [this](const RequestHandle& r, const RouteParams&) {
        // Without a query there is nothing to split, so the general title is given; the two more
        // exact titles below are for a query that lacks one of its parameters.
        if (r.Query().empty())
            return ReplyTitled(r, L"Bad Request", 400);
        // The map holds a list of values under a name. Date uses the first of its list, Hours the
        // whole list, and an empty list is treated like a missing name.
        const auto query = SplitQuery(r.Query());
        const auto date = query.find("Date");
        if (date == query.end() || date->second.empty())
            return ReplyTitled(r, L"Date parameter not found", 400);
        const auto hours = query.find("Hours");
        if (hours == query.end() || hours->second.empty())
            return ReplyTitled(r, L"Hours parameter not found", 400);
        // A signed 32-bit reading each; no number or one out of range throws, which the router
        // answers with its 500.
        std::set<unsigned> set;
        // The set sorts the hours and drops repeats: 5, 1, 5 becomes {1, 5}. std::stoi stops at
        // the first character that is no digit, so "7x" reads as 7, and the casts turn -1 into
        // 4294967295.
        for (const std::string& hour : hours->second)
            set.insert(static_cast<unsigned>(static_cast<uint32_t>(std::stoi(hour))));
        return ReplyRecord(r, Clocks{_api.GetClocks(rrp::Wide(date->second.front()), set)});
    });
    Add(HttpMethod::Get, "/api/schedule/get_networks",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyRecord(r, Networks{_api.GetNetworks()}); });
    Add(HttpMethod::Get, "/api/schedule/get_schedules", [this](const RequestHandle& r, const RouteParams&) {
        const std::optional<std::string> network = QueryValue(r, "NetworkId");
        // A request without NetworkId asks for network 0. The cast keeps the low 32 bits of the
        // number that was read.
        const auto id = static_cast<uint32_t>(network ? StreamNumber(*network) : 0);
        return ReplyRecord(r, Schedules{_api.GetSchedules(id)});
    });
    Add(HttpMethod::Get, "/api/schedule/get_start_times/:date", [this](const RequestHandle& r, const RouteParams& p) {
        const auto date = p.Get("date");
        if (!date)
            return ReplyTitled(r, L"Undefined date", 404);
        // The day is read as year, month and day, as in 2024-03-05, with no time of day in the
        // pattern.
        const DateTime::Time day = DateTime::Time::FromLocalStringW(rrp::Wide(*date), L"%Y-%m-%d");
        JSON::Value json;
        // The document is filled through the second argument and success is told by the return
        // value, so json is sent after a true and dropped after a false.
        if (!_api.GetStartTimes(day, json))
            return ReplyTitled(r, L"Can`t get start times", 422);
        return ReplyJson(r, json);
    });
    Add(HttpMethod::Put, "/api/schedule", [this](const RequestHandle& r, const RouteParams&) {
        const JSON::Value body = Body(r);
        // Zero stands for no usable Id. A missing member, a wrong type and a number that does not
        // fit all lead to SetSchedule(0), and it is that call's result that decides between the
        // 422 and the empty answer.
        unsigned id = 0;
        if (const JSON::Value* member = body.Find(L"Id")) {
            try {
                id = static_cast<unsigned>(*member);
            } catch (const JSON::Exception&) {
                id = 0;  // another type, or a number outside 32 bits
            }
        }
        if (!_api.SetSchedule(id))
            return ReplyTitled(r, L"Can`t set default schedule", 422);
        return ReplyEmpty(r);
    });
    // The handler does not judge the API's result but passes it to ReplyResultObject; the other
    // play routes that answer through that method do the same.
    Add(HttpMethod::Put, "/api/play/start",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyResultObject(r, _api.StartPlay()); });
    Add(HttpMethod::Put, "/api/play/stop",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyResultObject(r, _api.StopPlay()); });
    Add(HttpMethod::Get, "/api/play/is_started",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyResultObject(r, _api.IsPlayStarted()); });
    Add(HttpMethod::Put, "/api/play/set_retr_on/:retr_chan_num", [this](const RequestHandle& r, const RouteParams& p) {
        const auto channel = p.Get("retr_chan_num");
        if (!channel)
            return ReplyTitled(r, L"Retransmission channel number not set", 404);
        return ReplyResultObject(r, _api.SetRetrOn(static_cast<uint32_t>(StreamNumber(*channel))));
    });
    Add(HttpMethod::Put, "/api/play/set_retr_off",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyResultObject(r, _api.SetRetrOff()); });
    Add(HttpMethod::Put, "/api/play/set_next/:block_id/:elem_id", [this](const RequestHandle& r, const RouteParams& p) {
        const auto block = p.Get("block_id");
        const auto elem = p.Get("elem_id");
        if (!block || !elem)
            return ReplyTitled(r, L"Block id not set", 404);
        // The block id goes on as StreamNumber returns it, while the element id is cut to 32 bits.
        return ReplyResultObject(r, _api.SetNext(StreamNumber(*block), static_cast<uint32_t>(StreamNumber(*elem))));
    });
    Add(HttpMethod::Put, "/api/play/set_manual_load/:block_id/:elem_id/:is_manual_load",
        [this](const RequestHandle& r, const RouteParams& p) {
            // The parameters are checked in path order, so the title names the first one that is
            // absent, and the dereferences in the call below are reached with three values
            // present.
            const auto block = p.Get("block_id");
            if (!block)
                return ReplyTitled(r, L"Block id not set", 404);
            const auto elem = p.Get("elem_id");
            if (!elem)
                return ReplyTitled(r, L"Elem id not set", 404);
            const auto manual = p.Get("is_manual_load");
            if (!manual)
                return ReplyTitled(r, L"Load manual flag not set", 404);
            // AlphaTruth reads the flag, so "true" switches manual load on, while "1" and "false"
            // both switch it off. The empty answer that follows says that the call was made; it
            // carries no result.
            _api.SetManualLoad(StreamNumber(*block), static_cast<uint32_t>(StreamNumber(*elem)),
                               rrp::AlphaTruth(*manual));
            return ReplyEmpty(r);
        });
    Add(HttpMethod::Put, "/api/play/remote_cmd", [this](const RequestHandle& r, const RouteParams&) {
        const JSON::Value body = Body(r);
        VexoPlayer::RemoteCmd command;
        // The command is filled completely before OnRemoteCmd sees it; an exception while reading
        // the body leaves the handler with no command carried out.
        command.SetFromJson(body);
        return ReplyResultObject(r, _api.OnRemoteCmd(command));
    });
    Add(HttpMethod::Put, "/api/play/set_mode/:mode", [this](const RequestHandle& r, const RouteParams& p) {
        const auto mode = p.Get("mode");
        if (!mode)
            return ReplyTitled(r, L"Mode not set", 404);
        // A name outside the table is Manual.
        return ReplyResultObject(r, _api.SetPlayMode(VexoPlayer::ToPlayModeType(rrp::Wide(*mode))));
    });
    Add(HttpMethod::Get, "/api/play/get_mode", [this](const RequestHandle& r, const RouteParams&) {
        // The names hold nothing to escape: quoted, they are the JSON string.
        const std::wstring body = L"\"" + VexoPlayer::FromPlayModeType(_api.GetPlayMode()) + L"\"";
        return ReplyWithResponse(r, Web::Restinio::StatusCodeToRestinioStatusLine(200), body, L"");
    });
    // The answers of get_state are built once, at registration. The loop relies on the mode values
    // running from 0 to kPlayModes - 1 without gaps, and on PlayerState being described by Mode
    // and IsPlaying alone: a further member would stay frozen at its default in these texts.
    for (size_t mode = 0; mode < kPlayModes; ++mode)
        for (const bool playing : {false, true}) {
            RestApi::PlayerState state;
            state.Mode = static_cast<VexoPlayer::PlayMode>(mode);
            state.IsPlaying = playing;
            JSON::Value json;
            state.GetToJson(json);
            // Two slots belong to a mode, stopped first and playing second: mode 1 uses slots 2
            // and 3. The array therefore needs 2 * kPlayModes places.
            _playerStateTexts[2 * mode + (playing ? 1 : 0)] = json.GetStringUtf8();
        }
    Add(HttpMethod::Get, "/api/play/get_state", [this](const RequestHandle& r, const RouteParams&) {
        const RestApi::PlayerState state = _api.GetPlayerState();
        const auto mode = static_cast<size_t>(state.Mode);
        // This guards the array index. A mode outside the prepared range is serialised for this
        // request instead.
        if (mode >= kPlayModes)
            return ReplyRecord(r, state);
        // The index must be formed exactly as in the loop that filled the texts; a change to one
        // formula needs the same change in the other.
        return ReplyWithUtf8(r, Web::Restinio::StatusCodeToRestinioStatusLine(200),
                             _playerStateTexts[2 * mode + (state.IsPlaying ? 1 : 0)]);
    });
    Add(HttpMethod::Get, "/api/play/get_retr_state",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyRecord(r, _api.GetRetrState()); });
    Add(HttpMethod::Get, "/api/play/get_state_and_queue",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyRecord(r, _api.GetPlayerStateAndQueue()); });
}

}  // namespace RestApi
