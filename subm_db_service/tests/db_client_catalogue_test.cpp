// The database client's operations against the stand-in service (tools/db_service_standin.py)
// on 127.0.0.1: for every request operation the request the stand-in checks, the reply and the
// result, and the same operation answered with another class, with "error", and with no active
// server; then the operations' special cases, file ranges, posts and subscriptions.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "Auth/AuthRecords.h"
#include "Auth/JsonMsgAuth.h"
#include "DbClient/IDoubleServerDbClient.h"
#include "Filler/GapFillerSettings.h"
#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/CustomizableParams.h"
#include "JsonMsg/DynamicConnectionParams.h"
#include "JsonMsg/JsonMsgConnectedApp.h"
#include "JsonMsg/JsonMsgDbMediaElem.h"
#include "JsonMsg/JsonMsgDownloadFile.h"
#include "JsonMsg/JsonMsgPlayLog.h"
#include "JsonMsg/JsonMsgScheduleBlock.h"
#include "JsonMsg/JsonMsgSchedulePattern.h"
#include "JsonMsg/JsonMsgSchedules.h"
#include "JsonMsg/JsonMsgServiceSettings.h"
#include "JsonMsg/MailMessage.h"
#include "RecordingDebugLog.h"
#include "Settings/JsonMsgSettings.h"
#include "db_standin_process.h"
#include "db_test_util.h"
#include "json/JsonMsgCommonDefs.h"
#include "text/text_conv.h"

namespace db_catalogue_test {

using namespace std::chrono_literals;
using namespace MelvarDbServiceCommon;
using Clock = std::chrono::steady_clock;
using Client = IDoubleServerDbClient;

constexpr const char kErrorTxt[] = "db is down";

// An error as its own text and its causes: "Request failed. | Reply timeout.".
std::string ErrText(const ErrInfo& ei) {
    // The list holds the outer error first and its causes after it; joining them lets one string
    // comparison check the text, the cause and their order.
    std::vector<std::wstring> texts;
    ei.GetErrorsStrList(texts);
    ei.Silent();
    std::string joined;
    for (const std::wstring& t : texts)
        joined.append(joined.empty() ? "" : " | ").append(text::UTF16_UTF8(t));
    return joined;
}

// Describe runs only for a successful result, so the callbacks in the rows may dereference
// pointers and optional contents that a failed result would not have filled.
template <class T, class Describe>
std::string Outcome(const ResultOrErr<T>& result, Describe describe) {
    return result.IsOk() ? describe(result.Result) : ErrText(result);
}

std::string OkOr(const ErrInfo& ei) {
    return ei.IsOk() ? "ok" : ErrText(ei);
}

// The size test tells whether anything follows the opening bracket yet, which decides about the
// comma. No items give "[]", the text that the list operations also give on failure.
template <class C, class Get>
std::string List(const C& items, Get get) {
    std::string out = "[";
    for (const auto& item : items)
        out.append(out.size() > 1 ? "," : "").append(get(item));
    return out + "]";
}

// The short helpers turn ids, stamps, flags and wide texts into strings, so that every operation,
// whatever it returns, can be compared as one text.
std::string N(uint64_t v) {
    return std::to_string(v);
}
std::string B(bool v) {
    return v ? "true" : "false";
}
std::string W(const std::wstring& v) {
    return text::UTF16_UTF8(v);
}

// The stamp follows from the id, 100 + id, so block 2 has 102 and block 3 has 103. The expected
// requests in the rows contain these numbers literally and have to be changed together with this
// rule.
std::vector<ScheduleBlock> Blocks(std::initializer_list<uint32_t> ids) {
    std::vector<ScheduleBlock> blocks;
    for (uint32_t id : ids) {
        ScheduleBlock b;
        b.ScheduleId = 3;
        b.BlockId = id;
        b.TimeStamp = 100 + id;
        blocks.push_back(b);
    }
    return blocks;
}

// The same three values stand in the "expect" texts of the block operations, which is how the rows
// prove that the filter reached the request.
BlockFilter Filter() {
    BlockFilter f;
    f.ScheduleId = 3;
    f.DateTimeFrom = 1000;
    f.DateTimeTo = 2000;
    return f;
}

// Builds a reply from the client's own message class. Rule serializes it later, so the rows need
// no handwritten reply JSON. The fill callback runs right here and is not stored.
template <class M, class Fill>
std::shared_ptr<Network::JsonMsg> Reply(Fill fill) {
    auto msg = std::make_shared<M>();
    fill(*msg);
    return msg;
}

std::string BlockIds(const std::vector<ScheduleBlock>& blocks) {
    return List(blocks, [](const ScheduleBlock& b) { return N(b.BlockId); });
}

// Says how an operation reports a failure. FailureOutcome turns it into the expected text, so one
// loop can test operations with different return types.
enum class Style {
    Plain,   // a plain value: the failure value on every failure
    Failed,  // ErrInfo / ResultOrErr with "Request failed."
    Error,   // ResultOrErr with "Request error"
};

// One operation with everything the big test needs: how to call it, the request it must send, the
// answer it gets, and its outcome as text in the good and the bad cases.
struct OpRow {
    const char* name;
    const char* kind;                          // the request kind
    std::shared_ptr<Network::JsonMsg> reply;   // what the stand-in answers; null: "ok"
    // JSON text parsed by Rule. It names only the members worth checking for this operation, not
    // the whole request.
    const char* expect;                        // members the request must carry
    // Takes the client as an argument because the same call is made with the connected and with
    // the idle client. It runs four times per row, so it has to build its input afresh each time.
    std::function<std::string(Client&)> call;  // the operation; its outcome as text
    std::string success;
    Style style;
    // For Plain rows this is the whole outcome. For the other styles it is added after the error
    // text, for operations that also report on an argument, such as "/1" for the untouched size in
    // DownloadFile.
    std::string failure;          // the plain failure value
    // For these operations a reply of an unexpected class still counts as success; an "error"
    // reply does not.
    bool acknowledged = false;    // any reply counts
    // The class sent in the wrong_kind case. It must differ from the operation's real reply, so
    // the subscribe row, whose real reply this is, names "ok" instead.
    const char* otherKind = "subscribe_result";
};

// The rule that makes the stand-in answer with `reply` and check the request.
std::string Rule(const OpRow& row) {
    JSON::Value rule;
    rule[L"expect"] = dbtest::Doc(row.expect);
    if (row.reply) {
        JSON::Value members;
        EXPECT_TRUE(row.reply->Serialize(members).IsOk()) << row.name;
        // The number of the message and the attachment length are left out of the fixed members;
        // the rule describes just the payload, and the attachment travels separately below.
        members.Delete(L"msg_id");
        members.Delete(L"att");
        rule[L"members"] = members;
        // The attachment is passed on as text inside the JSON command, so rows need bytes that are
        // valid UTF-8, such as "abc" or "cdef".
        if (!row.reply->Attachment.empty())
            rule[L"att_text"] = text::UTF8_UTF16(std::string(row.reply->Attachment.begin(), row.reply->Attachment.end()));
    }
    JSON::Value command;
    command[L"replies"][text::UTF8_UTF16(row.kind)] = rule;
    return dbtest::Text(command);
}

// Puts the command together from plain strings without escaping. For GetSchedules and "error" it
// gives {"replies":{"select_schedules":{"fault":"error","txt":"db is
// down","other_msg":"subscribe_result"}}}.
std::string Fault(const OpRow& row, const std::string& fault) {
    return std::string(R"({"replies":{")") + row.kind + R"(":{"fault":")" + fault + R"(","txt":")" + kErrorTxt +
           R"(","other_msg":")" + row.otherKind + R"("}}})";
}

// The table comes in two parts because the rows of the second part use the helper lambdas defined
// between them. The order of the rows has no meaning, as each one sets its own rule.
std::vector<OpRow> Rows() {
    using namespace Network;
    std::vector<OpRow> rows = {
        {"GetServiceSettings", "service_settings_msg",
         Reply<JsonMsgServiceSettingsResult>([](auto& m) { m.Settings.RootPath = L"/srv/media"; }),
         R"({"client_id":"Player-1"})", [](Client& c) { return W(c.GetServiceSettings().RootPath); }, "/srv/media",
         Style::Plain, ""},
        {"GetAllConnectedApp", "select_connected_apps",
         Reply<JsonMsgSelectConnectedAppResult>([](auto& m) {
             // The user name given here is the one the row prints, hence "[studio]".
             m.ConnectedApps.push_back(CreateDefaultLoginParameters(L"studio", ClientType::Tarvo));
         }),
         "{}",
         [](Client& c) {
             return List(c.GetAllConnectedApp(), [](const auto& app) { return W(app->AppUserName); });
         },
         "[studio]", Style::Plain, "[]"},
        {"SetCustomizableParams", "update_customizable_params", nullptr,
         R"({"customizable_client_id":"Player-9","customizable_params":{"player_name":"P9"}})",
         [](Client& c) {
             // Only the player name is set, and the expected request names it together with the id
             // of the client it is meant for.
             CustomizableParams p;
             p.PlayerName = L"P9";
             return B(c.SetCustomizableParams(L"Player-9", p));
         },
         "true", Style::Plain, "false", true},
        {"SetDynamicParams", "update_dynamic_params", nullptr, R"({"dynamic_params":{"is_playing":true}})",
         [](Client& c) {
             DynamicConnectionParams p;
             p.IsPlaying = true;
             return B(c.SetDynamicParams(p));
         },
         "true", Style::Plain, "false", true},
        {"GetNetworks", "select_networks", Reply<JsonMsgNetworksSelectResult>([](auto& m) {
             m.Records.resize(1);
             m.Records[0].Id = 7;
             m.Records[0].Name = L"North";
         }),
         "{}", [](Client& c) { return List(c.GetNetworks(), [](const auto& n) { return N(n.Id) + W(n.Name); }); },
         "[7North]", Style::Plain, "[]"},
        {"GetSchedules", "select_schedules", Reply<JsonMsgSchedulesSelectResult>([](auto& m) {
             m.Records.resize(1);
             m.Records[0].Id = 12;
         }),
         R"({"network_id":7})", [](Client& c) { return List(c.GetSchedules(7), [](const auto& s) { return N(s.Id); }); },
         "[12]", Style::Plain, "[]"},
        {"SubscribeToBlockChangeEvents", "subscribe_request",
         Reply<JsonMsgSubscribeResult>([](auto& m) { m.HandleId = 4711; }),
         R"({"schedule_id":3,"datetime_from":1000,"datetime_to":2000})",
         [](Client& c) { return N(c.SubscribeToBlockChangeEvents(Filter())); }, "4711", Style::Plain, "0", false, "ok"},
        {"UnSubscribeFromBlockChangeEvents", "unsubscribe_request", nullptr, R"({"handle_id":4711})",
         [](Client& c) { return B(c.UnSubscribeFromBlockChangeEvents(4711)); }, "true", Style::Plain, "false", true},
        {"CreateBlock", "create_schedule_block", Reply<JsonMsgScheduleBlockCreateResult>([](auto& m) {
             m.BlockId = 77;
             m.TimeStamp = 555;
         }),
         R"({"schedule_id":3,"block_id":0})",
         [](Client& c) {
             // The operation writes the id and time stamp from the reply into the caller's block.
             // Printing both shows "true 77/555" on success, and "false 0/0" proves that a failure
             // leaves the new block alone.
             ScheduleBlock b;
             b.ScheduleId = 3;
             const bool ok = c.CreateBlock(b);
             return B(ok) + " " + N(b.BlockId) + "/" + N(b.TimeStamp);
         },
         "true 77/555", Style::Plain, "false 0/0"},
        {"CreateBlocks", "create_schedule_blocks", nullptr, R"({"blocks":[{"schedule_id":3},{"schedule_id":4}]})",
         [](Client& c) {
             // Two different schedule ids show that each block is sent and that their order is
             // kept.
             std::vector<BaseScheduleBlock> blocks(2);
             blocks[0].ScheduleId = 3;
             blocks[1].ScheduleId = 4;
             return B(c.CreateBlocks(blocks));
         },
         "true", Style::Plain, "false", true},
        {"SelectBlocks", "select_schedule_blocks",
         Reply<JsonMsgScheduleBlockSelectResult>([](auto& m) { m.Blocks = Blocks({1, 2}); }),
         R"({"schedule_id":3,"datetime_from":1000,"datetime_to":2000})",
         [](Client& c) { return Outcome(c.SelectBlocks(Filter()), BlockIds); }, "[1,2]", Style::Error, ""},
        {"SelectBlocksInfo", "select_schedule_blocks_info",
         Reply<JsonMsgSelectScheduleBlocksInfoResult>([](auto& m) { m.Blocks = Blocks({5}); }),
         R"({"schedule_id":3,"datetime_from":1000,"datetime_to":2000})",
         [](Client& c) { return Outcome(c.SelectBlocksInfo(Filter()), BlockIds); }, "[5]", Style::Error, ""},
        {"SelectBlocksByIds(set)", "select_schedule_blocks_by_ids",
         Reply<JsonMsgScheduleBlockSelectResult>([](auto& m) { m.Blocks = Blocks({2, 5, 9}); }),
         R"({"schedule_id":3,"block_ids":[2,5,9]})",
         [](Client& c) { return Outcome(c.SelectBlocksByIds(3, std::set<uint32_t>{9, 2, 5}), BlockIds); }, "[2,5,9]",
         Style::Error, ""},
        {"SelectBlocksByIds(vector)", "select_schedule_blocks_by_ids",
         Reply<JsonMsgScheduleBlockSelectResult>([](auto& m) { m.Blocks = Blocks({9, 2}); }),
         R"({"schedule_id":3,"block_ids":[9,2]})",
         [](Client& c) { return Outcome(c.SelectBlocksByIds(3, std::vector<uint32_t>{9, 2}), BlockIds); }, "[9,2]",
         Style::Error, ""},
    };
    // Shared by the single and the multiple form of the operation, which use the same request
    // kind. The map key is the block id.
    auto beginEdit = Reply<JsonMsgScheduleBlockBeginEditResult>([](auto& m) {
        m.Records[2].Block = Blocks({2})[0];
        m.Records[2].Result = BeginEditBlockState::SuccessBlockWasChanged;
    });
    auto beginEdits = [](const ResultOrErr<std::map<uint32_t, BeginEditBlockResult>>& r) {
        return Outcome(r, [](const auto& map) {
            // Prints id and numeric state. In the expected "[2:2]" the first 2 is the block id and
            // the second is the number of SuccessBlockWasChanged.
            return List(map, [](const auto& e) { return N(e.first) + ":" + N(static_cast<uint32_t>(e.second.Result)); });
        });
    };
    // The reply's stamp 900 differs from the 102 or 222 in the requests, so the outcome
    // "[2:900true]" can only come from the reply.
    auto endEdit = Reply<JsonMsgScheduleBlockEndEditResult>([](auto& m) {
        m.Records[2].BlockId = 2;
        m.Records[2].TimeStamp = 900;
        m.Records[2].Result = true;
    });
    auto endEdits = [](const ResultOrErr<std::map<uint32_t, EndEditBlockResult>>& r) {
        return Outcome(r, [](const auto& map) {
            // Stamp and flag are joined without a separator, as in "2:900true".
            return List(map, [](const auto& e) { return N(e.first) + ":" + N(e.second.TimeStamp) + B(e.second.Result); });
        });
    };
    auto elems = [](const ResultOrErr<std::vector<DbMediaElem>>& r) {
        return Outcome(r, [](const auto& v) { return List(v, [](const DbMediaElem& e) { return N(e.ElemId); }); });
    };
    // The argument serves only to name the message type, since a generic lambda cannot be given
    // one explicitly here; its value is ignored. The replies all hold element 8, so the rows
    // differ in their requests.
    auto elemReply = [](auto tag) {
        using M = decltype(tag);
        return Reply<M>([](M& m) {
            m.DbElems.resize(1);
            m.DbElems[0].ElemId = 8;
        });
    };
    // Returns a new pattern per call. CreatePattern writes into its argument, so a shared object
    // would carry the id of one call into the next.
    auto pattern = [] {
        SchedulePattern p;
        p.Id = 5;
        p.ScheduleId = 3;
        p.Name = L"Morning";
        return p;
    };
    // Makes a new shared record per call for the same reason: AppendSettings stores a time stamp
    // in it, and the failure cases expect that to be 0 still.
    auto textSettings = [](const wchar_t* key) {
        auto s = std::make_shared<TextSettings>();
        s->Key = key;
        s->TextData = L"x";
        return s;
    };
    // The call lambdas capture the helpers by value, because the rows are used after this function
    // has returned and its locals are gone.
    std::vector<OpRow> more = {
        {"BlockBeginEdit", "can_edit_schedule_block_request", beginEdit,
         R"({"blocks_info":[{"schedule_id":3,"block_id":2,"time_stamp":102}]})",
         [beginEdits](Client& c) { return beginEdits(c.BlockBeginEdit(Blocks({2})[0])); }, "[2:2]", Style::Failed, ""},
        {"BlocksBeginEdit", "can_edit_schedule_block_request", beginEdit,
         R"({"blocks_info":[{"block_id":2,"time_stamp":999},{"block_id":3,"time_stamp":103}]})",
         [beginEdits](Client& c) {
             // Id 2 occurs twice, and the last one counts. The request must hold block 2 with
             // stamp 999 instead of 102, and block 3 with its usual 103.
             std::vector<ScheduleBlock> blocks = Blocks({2, 3, 2});
             blocks[2].TimeStamp = 999;
             return beginEdits(c.BlocksBeginEdit(blocks));
         },
         "[2:2]", Style::Failed, ""},
        {"BlockEndEdit", "end_edit_schedule_block_request", endEdit, R"({"blocks":[{"block_id":2,"time_stamp":102}]})",
         [endEdits](Client& c) { return endEdits(c.BlockEndEdit(Blocks({2})[0])); }, "[2:900true]", Style::Failed, ""},
        // Two blocks with one id: one entry, with the second block's values.
        {"BlocksEndEdit", "end_edit_schedule_block_request", endEdit, R"({"blocks":[{"block_id":2,"time_stamp":222}]})",
         [endEdits](Client& c) {
             std::vector<ScheduleBlock> blocks = Blocks({2, 2});
             // Without this change both blocks would be equal, and the request would not show
             // which of the two was sent.
             blocks[1].TimeStamp = 222;
             return endEdits(c.BlocksEndEdit(blocks));
         },
         "[2:900true]", Style::Failed, ""},
        {"BlockCancelEdit", "cancel_edit_schedule_block_request", nullptr, R"({"block_id":2})",
         [](Client& c) { return OkOr(c.BlockCancelEdit(2)); }, "ok", Style::Failed, ""},
        {"BlocksDelete", "delete_schedule_block", nullptr, R"({"schedule_id":3,"block_ids":[2,9]})",
         [](Client& c) { return OkOr(c.BlocksDelete(3, {9, 2})); }, "ok", Style::Failed, ""},
        {"GetUniqueScheduleElems", "select_unique_schedule_elems",
         Reply<JsonMsgSelectUniqueScheduleElemsResult>([](auto& m) { m.UniqueElems = {L"a.mp3", L"b.wav"}; }),
         R"({"datetime_from":1000,"datetime_to":2000})",
         [](Client& c) { return Outcome(c.GetUniqueScheduleElems(1000, 2000), [](const auto& s) { return List(s, W); }); },
         R"(["a.mp3","b.wav"])", Style::Failed, ""},
        {"GetZyrBlock", "select_schedule_zyr_block",
         Reply<JsonMsgSelectScheduleZyrBlockResult>([](auto& m) { m.Record = Blocks({44})[0]; }),
         R"({"block_filter":{"zyr_owner":"zy"}})",
         [](Client& c) {
             // A criterion other than the schedule: just the owner is set, and the expected filter
             // names that one member.
             BlockZyrFilter f;
             f.ZyrOwner = L"zy";
             return Outcome(c.GetZyrBlock(f), [](const ScheduleBlock& b) { return N(b.BlockId); });
         },
         "44", Style::Failed, ""},
        {"GetZyrBlocks", "select_schedule_zyr_blocks", Reply<JsonMsgSelectScheduleZyrBlocksResult>([](auto& m) {
             // Owner and blocks are printed together, so "zy[44]" covers both parts of the record.
             m.Record.ZyrOwner = L"zy";
             m.Record.Blocks = Blocks({44});
         }),
         R"({"block_filter":{"zyr_id":6}})",
         [](Client& c) {
             BlockZyrFilter f;
             f.ZyrId = 6;
             return Outcome(c.GetZyrBlocks(f), [](const ZyrBlocks& z) { return W(z.ZyrOwner) + BlockIds(z.Blocks); });
         },
         "zy[44]", Style::Failed, ""},
        {"GetZyrBlockStamps", "select_zyr_block_stamps", Reply<JsonMsgSelectZyrBlockStampsResult>([](auto& m) {
             m.Record.ScheduleId = 3;
             m.Record.BlockStamps.resize(1);
             m.Record.BlockStamps[0].BlockId = 44;
         }),
         R"({"block_filter":{"schedule_id":3}})",
         [](Client& c) {
             BlockZyrFilter f;
             f.ScheduleId = 3;
             // Prints the schedule id followed by the block ids, "3[44]" for this reply.
             return Outcome(c.GetZyrBlockStamps(f), [](const ZyrBlockStamps& z) {
                 return N(z.ScheduleId) + List(z.BlockStamps, [](const auto& s) { return N(s.BlockId); });
             });
         },
         "3[44]", Style::Failed, ""},
        {"GetZyrElementStamps", "select_zyr_media_elem_stamps",
         Reply<JsonMsgSelectZyrMediaElemStampsResult>([](auto& m) {
             m.Record.ElemStamps.resize(1);
             m.Record.ElemStamps[0].ElemId = 8;
         }),
         R"({"media_elem_filter":{"category_name":"Jingles"}})",
         [](Client& c) {
             // At least one criterion is needed here, as an empty filter of this type cannot be
             // written and nothing would be sent; a later test checks that.
             ElemZyrFilter f;
             f.CategoryName = L"Jingles";
             return Outcome(c.GetZyrElementStamps(f), [](const ZyrMediaElemStamps& z) {
                 return List(z.ElemStamps, [](const auto& s) { return N(s.ElemId); });
             });
         },
         "[8]", Style::Failed, ""},
        {"GetDbElementStampsOverZyr", "select_db_modify_elems_over_zyr",
         Reply<JsonMsgDbModifyElemsOverZyrResult>([](auto& m) { m.Record.MediaElemStamps[8].Stamp = 9; }),
         R"({"filter":{"time_stamp_from":1234}})",
         [](Client& c) {
             // The reply's map is printed as id:stamp, so "[8:9]" is the element 8 with stamp 9.
             return Outcome(c.GetDbElementStampsOverZyr(1234), [](const DbMediaElemStampsOverZyr& z) {
                 return List(z.MediaElemStamps, [](const auto& e) { return N(e.first) + ":" + N(e.second.Stamp); });
             });
         },
         "[8:9]", Style::Failed, ""},
        // A failed creation leaves the pattern's id as it was.
        {"CreatePattern", "create_schedule_pattern", Reply<JsonMsgSchedulePatternCreateResult>([](auto& m) {
             m.PatternId = 31;
             m.TimeStamp = 32;
         }),
         R"({"schedule_id":3,"name":"Morning"})",
         [pattern](Client& c) {
             // The pattern comes with id 5. Success replaces it by 31 and sets the stamp to 32;
             // after a failure it reads 5/0 as before.
             SchedulePattern p = pattern();
             const bool ok = c.CreatePattern(p);
             return B(ok) + " " + N(p.Id) + "/" + N(p.TimeStamp);
         },
         "true 31/32", Style::Plain, "false 5/0"},
        {"SelectPatterns", "select_schedule_patterns", Reply<JsonMsgSchedulePatternSelectResult>([pattern](auto& m) {
             m.Patterns = {pattern()};
         }),
         R"({"schedule_id":3})",
         [](Client& c) { return List(c.SelectPatterns(3), [](const SchedulePattern& p) { return W(p.Name); }); },
         "[Morning]", Style::Plain, "[]"},
        {"UpdatePattern", "update_schedule_pattern",
         Reply<JsonMsgSchedulePatternUpdateResult>([](auto& m) { m.TimeStamp = 99; }), R"({"id":5,"name":"Morning"})",
         [pattern](Client& c) { return N(c.UpdatePattern(pattern())); }, "99", Style::Plain, "0"},
        {"DeletePattern", "delete_schedule_pattern", nullptr, R"({"pattern_id":5})",
         [pattern](Client& c) { return B(c.DeletePattern(pattern())); }, "true", Style::Plain, "false", true},
        {"SubscribeToElemPlayLog", "subscribe_elem_play_info_request",
         Reply<JsonMsgSubscribeElemPlayInfoResult>([](auto& m) { m.HandleId = 81; }), R"({"client_id":"Player-1"})",
         [](Client& c) { return N(c.SubscribeToElemPlayLog()); }, "81", Style::Plain, "0"},
        {"UnSubscribeFromElemPlayLog", "unsubscribe_elem_play_info_request", nullptr, R"({"handle_id":81})",
         [](Client& c) { return B(c.UnSubscribeFromElemPlayLog(81)); }, "true", Style::Plain, "false", true},
        {"SendElemPlayLog(one)", "elem_play_log_msg", nullptr, R"({"id":5})",
         [](Client& c) {
             ElemPlayLogInfo item;
             item.Id = 5;
             return B(c.SendElemPlayLog(item));
         },
         "true", Style::Plain, "false", true},
        // The caller's vector is empty afterwards, whatever the outcome.
        {"SendElemPlayLog(vector)", "mult_elem_play_log_msg", nullptr, R"({"play_log_info_items":[{"id":5},{"id":6}]})",
         [](Client& c) {
             // The vector is made inside the call, so each of the four runs starts with two items
             // although the operation empties it.
             std::vector<ElemPlayLogInfo> items(2);
             items[0].Id = 5;
             items[1].Id = 6;
             const bool ok = c.SendElemPlayLog(std::move(items));
             return B(ok) + "/" + N(items.size());  // NOLINT(bugprone-use-after-move): emptied on purpose
         },
         "true/0", Style::Plain, "false/0", true},
        // The record gets the service's time stamp and keeps its binary content.
        {"CreateOrUpdateSettings", "insert_or_update_settings_msg",
         Reply<JsonMsgUpdateSettingsResult>([](auto& m) {
             // Result and stamp are separate in this reply: Result gives the return value,
             // TimeStamp goes into the caller's record.
             m.Result = true;
             m.TimeStamp = 700;
         }),
         R"({"key":"player.cfg","storage_type":"DbStorage","att":3})",
         [](Client& c) {
             auto s = std::make_shared<BinarySettings>();
             s->Key = L"player.cfg";
             // Three bytes, which is where the "att":3 in the expected request comes from. The
             // size printed at the end shows that the record has not lost them by being sent.
             s->BinaryData = std::vector<uint8_t>{1, 2, 3};
             const bool ok = c.CreateOrUpdateSettings(s);
             return B(ok) + "/" + N(s->TimeStamp) + "/" + N(s->BinaryData ? s->BinaryData->size() : 0);
         },
         "true/700/3", Style::Plain, "false/0/3"},
        {"AppendSettings", "append_settings_msg", Reply<JsonMsgAppendSettingsResult>([](auto& m) {
             // A reply that was received but says no. The operation returns false and still stores
             // the stamp, so "false/701" differs from the "false/0" of a request that failed.
             m.Result = false;
             m.TimeStamp = 701;
         }),
         R"({"key":"log.day","text_data":"x"})",
         [textSettings](Client& c) {
             auto s = textSettings(L"log.day");
             const bool ok = c.AppendSettings(s);
             return B(ok) + "/" + N(s->TimeStamp);
         },
         "false/701", Style::Plain, "false/0"},
        {"AppendLogs", "append_logs_msg", nullptr, R"({"setting_items":[{"key":"log1"},{"key":"log2"}]})",
         [textSettings](Client& c) {
             std::vector<std::shared_ptr<RootSettings>> logs = {textSettings(L"log1"), textSettings(L"log2")};
             // The outcome has to be taken before the size is read, so the two steps are separate
             // statements. In the failure cases "/0" follows the error text, since the vector is
             // emptied there too.
             std::string outcome = Outcome(c.AppendLogs(std::move(logs)), B);
             return outcome + "/" + N(logs.size());  // NOLINT(bugprone-use-after-move): emptied on purpose
         },
         "true/0", Style::Failed, "/0", true},
        {"DeleteSettingsDb", "delete_settings", nullptr, R"({"key":"k1","storage_type":"DbStorage"})",
         [](Client& c) { return B(c.DeleteSettingsDb(L"k1")); }, "true", Style::Plain, "false", true},
        {"DeleteSettingsFs", "delete_settings", nullptr, R"({"key":"k1","storage_type":"DiskStorage"})",
         [](Client& c) { return B(c.DeleteSettingsFs(L"k1")); }, "true", Style::Plain, "false", true},
        {"GetTimeModifyDb", "get_settings_time_modify",
         Reply<JsonMsgGetTimeModifyResult>([](auto& m) { m.Value = 321; }), R"({"key":"k1","storage_type":"DbStorage"})",
         [](Client& c) { return N(c.GetTimeModifyDb(L"k1")); }, "321", Style::Plain, "0"},
        {"GetTimeModifyFs", "get_settings_time_modify",
         Reply<JsonMsgGetTimeModifyResult>([](auto& m) { m.Value = 322; }),
         R"({"key":"k1","storage_type":"DiskStorage"})", [](Client& c) { return N(c.GetTimeModifyFs(L"k1")); }, "322",
         Style::Plain, "0"},
        {"IsSyncMaster", "is_mync_master_request",
         Reply<JsonMsgIsSyncMasterResult>([](auto& m) { m.IsResourceOwner = true; }),
         R"({"Key":"k1","OwnerId":"owner-1","Force":true})",
         [](Client& c) { return B(c.IsSyncMaster(L"k1", L"owner-1", true)); }, "true", Style::Plain, "false"},
        {"SelectSettingsDb", "select_settings_by_key", Reply<JsonMsgSelectSettingsByKeyResult>([&](auto& m) {
             // Capturing by reference is enough here, because Reply runs this callback at once
             // while the helpers still exist.
             m.SetSettings(textSettings(L"k1"));
         }),
         R"({"key":"k1","storage_type":"DbStorage","is_text_data":true})",
         [](Client& c) {
             // TextData is dereferenced without a check; that is allowed because Outcome calls
             // this only for a success, and the reply above has a text.
             return Outcome(c.SelectSettingsDb(L"k1"), [](const auto& s) { return W(s->Key) + ":" + W(*s->TextData); });
         },
         "k1:x", Style::Failed, ""},
        // Binary content arrives as the attachment.
        {"SelectSettingsFs", "select_settings_by_key", Reply<JsonMsgSelectSettingsByKeyResult>([](auto& m) {
             auto s = std::make_shared<BinarySettings>();
             s->Key = L"k2";
             s->StorageType = SettingStorageTypes::DiskStorage;
             s->BinaryData = std::vector<uint8_t>{'a', 'b', 'c'};
             m.SetSettings(s);
         }),
         R"({"key":"k2","storage_type":"DiskStorage","is_text_data":false})",
         [](Client& c) {
             // The second argument false asks for binary content and appears in the request as
             // "is_text_data":false. Left out, as in the row above, it is sent as true.
             return Outcome(c.SelectSettingsFs(L"k2", false), [](const auto& s) {
                 return W(s->Key) + ":" + std::string(s->BinaryData->begin(), s->BinaryData->end());
             });
         },
         "k2:abc", Style::Failed, ""},
        {"SubscribeToSettingsChangeEvents()", "subscribe_settings_changes_request",
         Reply<JsonMsgSettingsSubscribeResult>([](auto& m) { m.Value = 91; }), R"({"client_id":"Player-1"})",
         [](Client& c) { return N(c.SubscribeToSettingsChangeEvents()); }, "91", Style::Plain, "0"},
        {"SubscribeToSettingsChangeEvents(filters)", "subscribe_settings_changes_request",
         Reply<JsonMsgSettingsSubscribeResult>([](auto& m) { m.Value = 92; }),
         R"({"filters":[{"str":"player\\..*","is_reg_exp_str":true}]})",
         [](Client& c) {
             SettingsFilters filters;
             // The filter text is player\..* after C++ has read the literal. In the expected JSON,
             // a raw string, the backslash is doubled for JSON, so both sides mean the same.
             filters.Add(SettingsFilter{L"player\\..*", true, false});
             return N(c.SubscribeToSettingsChangeEvents(filters));
         },
         "92", Style::Plain, "0"},
        {"UnSubscribeFromSettingsChangeEvents", "unsubscribe_settings_changes_request", nullptr, R"({"handle_id":91})",
         [](Client& c) { return B(c.UnSubscribeFromSettingsChangeEvents(91)); }, "true", Style::Plain, "false", true},
        // The total size is written only on success.
        {"DownloadFile", "download_file_range", Reply<JsonMsgDownloadFileRangeResult>([](auto& m) {
             // The reply fits the request: four bytes were asked for from position 2, four are
             // attached, and they end at 6, inside the total size of 10.
             m.ReadState = true;
             m.TotalFileSize = 10;
             m.Attachment = {'c', 'd', 'e', 'f'};
             m.Att = 4;
         }),
         R"({"file_path":"media/a.mp3","position_from":2,"size":4})",
         [](Client& c) {
             // Starts at 1, a value the reply does not contain. A failure must leave it, giving
             // "/1", while success prints "/10".
             uint64_t total = 1;
             std::string outcome = Outcome(c.DownloadFile(L"media/a.mp3", 2, 4, total), [](const auto& bytes) {
                 return std::string(bytes.begin(), bytes.end());
             });
             return outcome + "/" + N(total);
         },
         "cdef/10", Style::Failed, "/1"},
        {"GetElems(category)", "select_db_elems_from_category", elemReply(JsonMsgDbElemsFromCategoryResult()),
         R"({"category_type":{"type":2,"name":"Jingles"}})",
         [elems](Client& c) { return elems(c.GetElems(2, L"Jingles")); }, "[8]", Style::Failed, ""},
        {"GetElems(categories)", "select_db_elems_from_categories", elemReply(JsonMsgDbElemsFromCategoryResult()),
         R"({"categories":[{"Id":4,"Name":"News","Type":1}],"elem_max_stamp":77})",
         [elems](Client& c) {
             // The category is sent with id, name and type, and the second argument 77 appears as
             // elem_max_stamp.
             GapCategory news;
             news.Id = 4;
             news.Name = L"News";
             news.Type = 1;
             return elems(c.GetElems(std::set<GapCategory>{news}, 77));
         },
         "[8]", Style::Failed, ""},
        {"GetElems(vector)", "select_db_elems_by_ids", elemReply(JsonMsgDbElemsByIdsResult()), R"({"elem_ids":[9,3]})",
         [elems](Client& c) { return elems(c.GetElems(std::vector<uint32_t>{9, 3})); }, "[8]", Style::Failed, ""},
        {"GetElems(set)", "select_db_elems_by_ids", elemReply(JsonMsgDbElemsByIdsResult()), R"({"elem_ids":[3,9]})",
         [elems](Client& c) { return elems(c.GetElems(std::set<uint32_t>{9, 3})); }, "[8]", Style::Failed, ""},
        {"GetElemsByCategoryIds", "select_db_elems_from_category_by_cat_ids",
         elemReply(JsonMsgDbElemsFromCategoriesByIdsResult()), R"({"category_ids":[4,5]})",
         [elems](Client& c) { return elems(c.GetElemsByCategoryIds({4, 5})); }, "[8]", Style::Failed, ""},
        {"GetModifyElemStamps", "select_db_modify_elems_by_categories",
         Reply<JsonMsgDbModifyElemsByCategoriesResult>([](auto& m) { m.ElemStamps[8].Stamp = 9; }),
         R"({"category_ids":[4]})",
         [](Client& c) {
             // Id 4 goes out as a category and the stamps come back per element, hence "[8:9]" and
             // not a key of 4.
             return Outcome(c.GetModifyElemStamps({4}), [](const auto& map) {
                 return List(map, [](const auto& e) { return N(e.first) + ":" + N(e.second.Stamp); });
             });
         },
         "[8:9]", Style::Failed, ""},
        {"GetModifyDates", "select_db_modify_dates_by_categories",
         Reply<JsonMsgDbModifyDatesByCategoriesResult>([](auto& m) { m.ModifyDates[4] = 11; }),
         R"({"category_ids":[{"attr_val_id":4,"max_id":10}]})",
         [](Client& c) {
             // The map entry 4 to 10 is sent as an object with attr_val_id 4 and max_id 10; the
             // new value 11 for the same key comes back.
             return Outcome(c.GetModifyDates({{4, 10}}), [](const auto& map) {
                 return List(map, [](const auto& e) { return N(e.first) + ":" + N(e.second); });
             });
         },
         "[4:11]", Style::Failed, ""},
        {"SelectUsers", "select_auth_users", Reply<JsonMsgSelectAuthUsersResult>([](auto& m) {
             m.Users.resize(1);
             m.Users[0].Id = 1;
             m.Users[0].Login = L"admin";
         }),
         R"({"client_id":"Player-1"})",
         [](Client& c) { return List(c.SelectUsers(), [](const AuthUser& u) { return W(u.Login); }); }, "[admin]",
         Style::Plain, "[]"},
        {"GetUserRights", "select_auth_user_rights", Reply<JsonMsgSelectUserRightsResult>([](auto& m) {
             m.UserRights.resize(1);
             m.UserRights[0].Id = 2;
             m.UserRights[0].UserId = 1;
         }),
         R"({"user":{"user_id":1}})",
         [](Client& c) { return List(c.GetUserRights(1), [](const AuthUserRight& r) { return N(r.Id); }); }, "[2]",
         Style::Plain, "[]"},
        {"CreateJwtSession", "create_auth_user_jwt_session",
         Reply<JsonMsgCreateJwtSessionResult>([](auto& m) { m.SessionId = 55; }), R"({"jwt_session":{"UserId":1,"RefreshToken":"rt-1"}})",
         [](Client& c) {
             // Id is left at 0, so "true 55" shows that it was filled from the reply and "false 0"
             // that a failure does not touch it.
             JwtSession s;
             s.UserId = 1;
             s.RefreshToken = L"rt-1";
             const bool ok = c.CreateJwtSession(s);
             return B(ok) + " " + N(s.Id);
         },
         "true 55", Style::Plain, "false 0"},
        {"FindJwtSession", "find_auth_user_jwt_session", Reply<JsonMsgFindJwtSessionResult>([](auto& m) {
             m.Session.Id = 55;
             m.Session.UserId = 1;
         }),
         R"({"jwt_session":{"refresh_token_id":"rt-1"}})",
         [](Client& c) {
             // This operation has no error result. A failure gives a default session, recognized
             // by its zero ids.
             const JwtSession s = c.FindJwtSession(L"rt-1");
             return N(s.Id) + "/" + N(s.UserId);
         },
         "55/1", Style::Plain, "0/0"},
        {"GetJwtSessionsByUserId", "select_auth_user_jwt_sessions", Reply<JsonMsgSelectJwtSessionsResult>([](auto& m) {
             m.Sessions.resize(1);
             m.Sessions[0].Id = 55;
         }),
         R"({"user":{"user_id":1}})",
         [](Client& c) { return List(c.GetJwtSessionsByUserId(1), [](const JwtSession& s) { return N(s.Id); }); },
         "[55]", Style::Plain, "[]"},
        {"DeleteJwtSession", "delete_auth_user_jwt_session", nullptr, R"({"jwt_session":{"refresh_token_id":"rt-1"}})",
         [](Client& c) { return B(c.DeleteJwtSession(L"rt-1")); }, "true", Style::Plain, "false", true},
        {"SendMailMessage", "mail_message", nullptr, R"({"mail_message":{"Theme":"Silence"}})",
         [](Client& c) {
             MailMessage mail;
             mail.Theme = L"Silence";
             mail.Body = L"No audio for 30 s";
             // The result carries a bool besides the error, so B describes the success and a
             // failure shows the error's texts.
             return Outcome(c.SendMailMessage(mail), B);
         },
         "true", Style::Failed, "", true},
    };
    // Moves the rows instead of copying their strings, replies and callbacks. The vector "more"
    // must not be used after this.
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return rows;
}

// What a failure gives: the failure value, or the operation's text and the cause.
std::string FailureOutcome(const OpRow& row, const std::string& cause) {
    // Plain operations lose the cause, so just the failure value is expected. For DownloadFile
    // with an "error" reply the result is "Request failed. | db is down/1"; SelectBlocks gives
    // "Request error | db is down".
    if (row.style == Style::Plain)
        return row.failure;
    const std::string own = row.style == Style::Error ? "Request error" : "Request failed.";
    return own + " | " + cause + row.failure;
}

class DbCatalogueTest : public ::testing::Test {
protected:
    // The message handler uses mutex and notified. Both are declared after the clients and are
    // destroyed before them, so the clients have to be stopped here and not just by their
    // destructors. It also runs after a failed ASSERT.
    void TearDown() override {
        // Either pointer can be null, as not every test uses both and a test may end before
        // creating them.
        for (auto* c : {&client, &idle})
            if (*c)
                (*c)->Stop();
    }

    // A client of server A at `port` (B when `portB` is set), its waits shortened.
    std::shared_ptr<Client> Make(uint16_t port, uint16_t portB = 0, DoubleServerDbClientTimes times = {1500ms, 300ms}) {
        // Port 0 for B means that the client gets one server only; ServerB then keeps its default
        // values.
        RedundancyDoubleClientParams params;
        params.ServerA.ServerAddress = L"127.0.0.1";
        params.ServerA.ServerPort = port;
        if (portB != 0) {
            // B copies A's settings first, so the two differ in the port alone.
            params.ServerB = params.ServerA;
            params.ServerB.ServerPort = portB;
        }
        params.Login = L"player";
        params.Password = L"pw";
        auto made = CreateDoubleServerDbClient(
            params, CreateDefaultLoginParameters(L"studio", ClientType::VuvaveZiredo), L"Player-1", times);
        // Keeps only the kind of each message. The lock is needed because the test thread reads
        // the list in Notified while messages may still be coming in.
        made->SetAsyncMessageHandler([this](const std::shared_ptr<Network::JsonMsg>& msg) {
            std::lock_guard<std::mutex> lock(mutex);
            notified.push_back(msg->Msg);
        });
        return made;
    }

    // Returning from Start is not enough: the server must also have reported itself as active.
    // Waiting for that here keeps later requests from failing or waiting for an active server.
    bool StartActive(dbtest::DbStandIn& server) {
        client = Make(server.Port());
        return client->Start() && dbtest::WaitUntil([&] { return client->IsActive(Redundancy::RedundancyRole::A); });
    }

    // Counts instead of testing for presence, so a notification delivered twice is noticed.
    size_t Notified(const std::wstring& kind) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(notified.begin(), notified.end(), kind));
    }

    std::shared_ptr<Client> client;
    std::shared_ptr<Client> idle;  // never started: no server is even connecting
    std::mutex mutex;
    std::vector<std::wstring> notified;
};

// Runs each row through four situations in a fixed order: proper reply, reply of another class,
// "error" reply, and a client without any server. Each Control call replaces the rule of the step
// before, so the steps cannot be mixed up.
TEST_F(DbCatalogueTest, EveryRequestOperationWithItsReplyAnotherClassAnErrorAndNoActiveServer) {
    dbtest::DbStandIn server(R"({"redundancy_mode":"Active","db_connected":true})");
    ASSERT_TRUE(server.Ok());
    ASSERT_TRUE(StartActive(server));
    // Has a valid port but is not started, so there is no connection it could wait for.
    idle = Make(server.Port());
    const std::vector<OpRow> rows = Rows();
    // A set, so rows that share a kind count once; the four GetElems rows, for example, add three
    // kinds.
    std::set<std::string> kinds;
    for (const OpRow& row : rows) {
        SCOPED_TRACE(row.name);
        kinds.insert(row.kind);
        ASSERT_TRUE(server.Control(Rule(row)));
        // Counted before the call because an earlier row with the same kind has already left
        // checks in the log.
        const size_t checks = server.Messages(L"check", text::UTF8_UTF16(row.kind)).size();
        EXPECT_EQ(row.call(*client), row.success);
        // The stand-in saw the request with the members the operation was given.
        const auto checked = server.Messages(L"check", text::UTF8_UTF16(row.kind));
        // Exactly one more check means that the request was sent once, without repetition. It is
        // asserted since back() below needs an entry.
        ASSERT_EQ(checked.size(), checks + 1);
        // A check without "ok" counts as failed because of the default false; "why" then tells
        // which member did not fit.
        EXPECT_TRUE(checked.back().TryGet(L"ok", false)) << W(checked.back().TryGet(L"why", std::wstring()));

        ASSERT_TRUE(server.Control(Fault(row, "wrong_kind")));
        // Three outcomes are possible: acknowledged operations succeed, Plain ones give their
        // failure value, and the rest report "Unexpected reply." without the operation's own text
        // in front. DownloadFile, for example, gives "Unexpected reply./1".
        EXPECT_EQ(row.call(*client), row.acknowledged ? row.success
                                     : row.style == Style::Plain ? row.failure
                                                                 : "Unexpected reply." + row.failure);
        ASSERT_TRUE(server.Control(Fault(row, "error")));
        // Here the acknowledged operations fail as well: any reply counts for them except an
        // error.
        EXPECT_EQ(row.call(*client), FailureOutcome(row, kErrorTxt));

        const auto start = Clock::now();
        EXPECT_EQ(row.call(*idle), FailureOutcome(row, "There is no active server"));
        // Far below the 1500 ms a client with standby servers waits, so a client with no
        // connection in progress must give up immediately.
        EXPECT_LT(Clock::now() - start, 250ms);
    }
    // Every request kind of the operations has its row.
    EXPECT_EQ(kinds.size(), 54u);
}

// The operations' own rules, beyond the request and its reply.
TEST_F(DbCatalogueTest, EmptyIdSetsSendNothingAndAReplyThatCannotBeReadFailsAtOnce) {
    dbtest::DbStandIn server(R"({"redundancy_mode":"Active","db_connected":true})");
    ASSERT_TRUE(StartActive(server));

    // An empty selection is a success with an empty result, not an error, and it is answered
    // without asking the service.
    ResultOrErr<std::vector<ScheduleBlock>> none = client->SelectBlocksByIds(3, std::set<uint32_t>{});
    EXPECT_TRUE(none.IsOk());
    EXPECT_TRUE(none.Result.empty());
    EXPECT_TRUE(client->SelectBlocksByIds(3, std::vector<uint32_t>{}).IsOk());
    // The log of incoming messages shows that neither the set form nor the vector form sent
    // anything.
    EXPECT_TRUE(server.Messages(L"in", L"select_schedule_blocks_by_ids").empty());
    // A Zyr filter without any criterion cannot be written: nothing goes out.
    EXPECT_EQ(Outcome(client->GetZyrElementStamps(ElemZyrFilter()), [](const auto&) { return std::string("sent"); }),
              "Request failed. | Can not send message.");
    EXPECT_TRUE(server.Messages(L"in", L"select_zyr_media_elem_stamps").empty());

    // A block whose "pattern_id" is a string raises while the reply is read: the reply is
    // dropped, the request fails at once with the reading error (not after its 1.5 s), and the
    // link serves the next request. The same for the one request with the long wait.
    ASSERT_TRUE(server.Control(
        R"({"replies":{"select_schedule_blocks":{"members":{"blocks":[{"block_id":1,"schedule_id":3,"pattern_id":"x"}]}},)"
        R"("select_unique_schedule_elems":{"members":{"unique_elems":"not-an-array"}}}})"));
    // The time is measured because a dropped reply could also end in a timeout. Less than 1000 ms
    // is clearly under the 1.5 s limit, so the failure must come from the reading error.
    auto start = Clock::now();
    const std::string blocks = Outcome(client->SelectBlocks(Filter()), BlockIds);
    EXPECT_LT(Clock::now() - start, 1000ms);
    // Only the beginning is compared; what follows is the text of the reading error itself, which
    // is printed if the test fails.
    EXPECT_EQ(blocks.rfind("Request error | Bad message received: ", 0), 0u) << blocks;
    start = Clock::now();
    const std::string unique =
        Outcome(client->GetUniqueScheduleElems(1, 2), [](const auto& set) { return List(set, W); });
    EXPECT_LT(Clock::now() - start, 1000ms);
    EXPECT_EQ(unique.rfind("Request failed. | Bad message received: ", 0), 0u) << unique;
    // A readable reply over the same connection shows that the bad one did not break it. An empty
    // list is enough for that.
    ASSERT_TRUE(server.Control(R"({"replies":{"select_schedule_blocks":{"members":{"blocks":[]}}}})"));
    EXPECT_EQ(Outcome(client->SelectBlocks(Filter()), BlockIds), "[]");
}

// The one request with the long wait still ends at once when its server's link is lost or the
// client stops.
TEST_F(DbCatalogueTest, UniqueElementsWaitLongUntilTheLinkIsLostOrTheClientStops) {
    dbtest::DbStandIn server(R"({"redundancy_mode":"Active","db_connected":true,
                                 "replies":{"select_unique_schedule_elems":{"fault":"none"}}})");
    ASSERT_TRUE(StartActive(server));
    // The lost link comes first because the client can recover from it. After Stop it is not
    // started again, so that pass has to be the last.
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "Stop" : "link lost");
        // In the second pass this waits until the client has connected again after the closed
        // link.
        ASSERT_TRUE(dbtest::WaitUntil([&] { return client->IsActive(Redundancy::RedundancyRole::A); }));
        // The log still holds the request of the first pass, so the wait below is for one more
        // than there are now.
        const size_t asked = server.Messages(L"in", L"select_unique_schedule_elems").size();
        // The blocking call runs on its own thread. If an ASSERT leaves the test early, the
        // destructor of the future waits for that call to end, so the references it captured stay
        // valid.
        auto pending = std::async(std::launch::async, [&] {
            return Outcome(client->GetUniqueScheduleElems(1, 2), [](const auto& s) { return List(s, W); });
        });
        // Only when the request has arrived is it certain that the call is waiting for a reply,
        // and not still being sent, when the link is cut.
        ASSERT_TRUE(server.WaitMessages(L"in", L"select_unique_schedule_elems", asked + 1));
        // Far beyond the 1.5 s reply limit of the other requests, it still waits.
        EXPECT_EQ(pending.wait_for(2s), std::future_status::timeout);
        if (byStop)
            client->Stop();
        else
            ASSERT_TRUE(server.Control(R"({"close":true})"));
        // Asserted before get(), which would otherwise block without limit if the call did not
        // end.
        ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
        // The cause tells the two cases apart, so a caller can see whether the connection or the
        // client ended.
        EXPECT_EQ(pending.get(), byStop ? "Request failed. | Client stopped." : "Request failed. | Connection lost.");
    }
}

// A file fetched whole in ranges, as the file cache does, and the replies that must not be
// taken: more bytes than asked, bytes past the end, an unreadable file.
TEST_F(DbCatalogueTest, FileFetchedInRangesEqualsTheServedFileAndBadRangesAreRefused) {
    dbtest::DbStandIn server(R"({"redundancy_mode":"Active","db_connected":true})");
    ASSERT_TRUE(StartActive(server));
    std::filesystem::create_directories(server.Dir() / "media");
    const std::filesystem::path served = server.Dir() / "media" / "jingle.bin";
    {
        // The fixed seed gives the same bytes in every run, so a failure can be repeated. The
        // surrounding block closes the file before it is requested.
        std::mt19937 random(55);
        std::ofstream out(served, std::ios::binary);
        for (int i = 0; i < 250001; ++i)
            out.put(static_cast<char>(random()));
    }
    // 250001 bytes need three ranges of this size: two full ones make 204800, and the last brings
    // 45201.
    constexpr uint64_t kRange = 102400;
    std::vector<uint8_t> copy;
    uint64_t total = 0;
    // The total is known only after the first reply, so the loop must run once before comparing.
    // The number of bytes already copied is the next position, which leaves neither gaps nor
    // overlaps.
    do {
        ResultOrErr<std::vector<uint8_t>> range = client->DownloadFile(L"media/jingle.bin", copy.size(), kRange, total);
        ASSERT_TRUE(range.IsOk()) << ErrText(range);
        // An empty range would not advance the position and the loop would ask for the same one
        // again without end.
        ASSERT_FALSE(range.Result.empty());
        copy.insert(copy.end(), range.Result.begin(), range.Result.end());
    } while (copy.size() < total);
    EXPECT_EQ(total, 250001u);
    EXPECT_EQ(server.Messages(L"in", L"download_file_range").size(), 3u);
    const std::filesystem::path fetched = server.Dir() / "fetched.bin";
    // The temporary stream closes at the end of the statement, so md5sum reads the complete file.
    std::ofstream(fetched, std::ios::binary).write(reinterpret_cast<const char*>(copy.data()), copy.size());
    // md5sum as the independent judge of both files.
    const std::string md5 = "md5sum < '" + served.string() + "' > '" + (server.Dir() / "a.md5").string() +
                            "' && md5sum < '" + fetched.string() + "' | cmp -s - '" + (server.Dir() / "a.md5").string() + "'";
    // Status 0 means that cmp found equal digests. Both files are read through standard input, so
    // md5sum prints no file names that would make its output differ.
    EXPECT_EQ(std::system(md5.c_str()), 0);

    struct Case {
        const char* name;
        const char* rule;
        const char* path;
        uint64_t position, size;
        const char* outcome;
    };
    // In "past the end" the four bytes from position 2 would reach 6 in a file of 5. "The last
    // bytes" shows the allowed opposite: four are asked for at 250000, one exists, and the shorter
    // range is accepted.
    const Case cases[] = {
        {"more than asked", R"({"fault":"oversize_att"})", "media/jingle.bin", 0, 1000, "Bad reply."},
        {"past the end", R"({"members":{"read_state":true,"total_file_size":5},"att_text":"abcd"})", "x", 2, 4,
         "Bad reply."},
        {"not readable", R"({"members":{"read_state":false,"total_file_size":9}})", "x", 0, 4, "ReadState=false"},
        {"outside the root", "null", "../../etc/passwd", 0, 4, "ReadState=false"},
        {"missing", "null", "media/none.bin", 0, 4, "ReadState=false"},
        {"the last bytes", "null", "media/jingle.bin", 250000, 4, "1 byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "null" removes the rule: the stand-in serves from its folder.
        ASSERT_TRUE(server.Control(std::string(R"({"replies":{"download_file_range":)") + c.rule + "}}"));
        // Any value that no reply contains will do; 7 must survive each refusal, even where the
        // reply did give a total size.
        uint64_t unchanged = 7;
        ResultOrErr<std::vector<uint8_t>> r =
            client->DownloadFile(text::UTF8_UTF16(c.path), c.position, c.size, unchanged);
        EXPECT_EQ(r.IsOk() ? N(r.Result.size()) + " byte" : ErrText(r), c.outcome);
        // The only case that succeeds is served from the real file, so its total is 250001.
        EXPECT_EQ(unchanged, r.IsOk() ? 250001u : 7u);
    }
}

// The posts await nothing; the subscriptions' notifications reach the message handler.
TEST_F(DbCatalogueTest, PostsAndSubscriptionNotifications) {
    dbtest::DbStandIn server(R"({"redundancy_mode":"Active","db_connected":true})");
    ASSERT_TRUE(StartActive(server));
    idle = Make(server.Port());

    // True says that the message was sent, not that the service has handled it; the arrival is
    // awaited separately below.
    EXPECT_TRUE(client->UnSubscribeAllEvents());
    MailMessage mail;
    mail.Theme = L"Silence";
    EXPECT_EQ(OkOr(client->PostMailMessage(mail)), "ok");
    ASSERT_TRUE(server.WaitMessages(L"in", L"unsubscribe_request", 1));
    ASSERT_TRUE(server.WaitMessages(L"in", L"mail_message", 1));
    // The message for ending all subscriptions carries handle 0. The default of 1 makes a missing
    // member fail the comparison.
    EXPECT_EQ(server.Messages(L"in", L"unsubscribe_request")[0].TryGet(L"handle_id", uint64_t(1)), 0u);
    // Text gives JSON, so the string appears with its quotes.
    EXPECT_EQ(dbtest::Text(server.Messages(L"in", L"mail_message")[0][L"mail_message"][L"Theme"]), "\"Silence\"");

    const auto start = Clock::now();
    EXPECT_FALSE(idle->UnSubscribeAllEvents());
    // A post reports the cause alone, without the "Request failed." in front that SendMailMessage
    // adds.
    EXPECT_EQ(OkOr(idle->PostMailMessage(mail)), "There is no active server");
    EXPECT_LT(Clock::now() - start, 250ms);

    for (const char* event :
         {R"({"msg":"block_change_event","subscriber_id":4711,"change_type":"Changed","block":{"block_id":2}})",
          R"({"msg":"settings_changed_event","subscriber_id":91,"key":"k1","time_stamp":5})",
          R"({"msg":"elem_play_info_event","subscriber_id":81,"id":5})"})
        ASSERT_TRUE(server.Control(std::string(R"({"push":)") + event + "}"));
    // The events arrive on their own time, so the condition is polled. Each kind must have come
    // exactly once.
    EXPECT_TRUE(dbtest::WaitUntil([&] {
        return Notified(L"block_change_event") == 1 && Notified(L"settings_changed_event") == 1 &&
               Notified(L"elem_play_info_event") == 1;
    }));
}

// Both servers connected, neither Active: the request waits the whole 1.5 s for one.
TEST_F(DbCatalogueTest, BothServersStandbyFailAfterTheActiveServerWait) {
    dbtest::DbStandIn a(R"({"redundancy_mode":"Standby","db_connected":true})");
    dbtest::DbStandIn b(R"({"redundancy_mode":"Standby","db_connected":true})");
    // Passes default times in place of the shortened ones of Make, so the wait measured below is
    // the client's own standard of 1.5 s.
    client = Make(a.Port(), b.Port(), DoubleServerDbClientTimes{});
    ASSERT_TRUE(client->Start());
    // Both states must be known first. Otherwise the wait could be due to a connection still being
    // set up and not to the absence of an active server.
    ASSERT_TRUE(dbtest::WaitUntil([&] {
        return client->GetServicesControlState(Redundancy::RedundancyRole::A) == Redundancy::ServicesControl::Standby &&
               client->GetServicesControlState(Redundancy::RedundancyRole::B) == Redundancy::ServicesControl::Standby;
    }));
    // Removes earlier entries, so the message found below must have been logged after this point.
    karbis_test::ProcessLog()->Clear();
    auto start = Clock::now();
    // This operation returns plain settings, so the caller sees only default values. The reason is
    // found in the log, which the loop below searches.
    EXPECT_TRUE(client->GetServiceSettings().RootPath.empty());
    EXPECT_GE(Clock::now() - start, 1500ms);
    bool logged = false;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        logged = logged || text.find(L"There is no active server") != std::wstring::npos;
    EXPECT_TRUE(logged);
    start = Clock::now();
    // The same situation for an operation with an error result: the cause reaches the caller,
    // after the same full wait.
    EXPECT_EQ(Outcome(client->SelectBlocks(Filter()), BlockIds), "Request error | There is no active server");
    EXPECT_GE(Clock::now() - start, 1500ms);
    // Neither request may have gone to a standby server; one kind is checked at A and the other at
    // B.
    EXPECT_TRUE(a.Messages(L"in", L"service_settings_msg").empty());
    EXPECT_TRUE(b.Messages(L"in", L"select_schedule_blocks").empty());
}

}  // namespace db_catalogue_test
