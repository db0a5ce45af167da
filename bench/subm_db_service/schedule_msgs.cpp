// Reading the two largest replies the player receives from the database service, measured on
// the same text with our JSON::Value and message classes and with RapidJSON's DOM, so that the
// ratios come from one run:
//   DbElems   "select_db_elems_result" with 5000 media elements (~5 MB; each element's JSON is
//             an escaped string inside the reply);
//   Blocks    "select_schedule_block_result" with 48 blocks of 200 elements each (each block's
//             content is an escaped JSON string of its elements).
// For each input:
//   Ours_Parse            text to JSON::Value only;
//   Ours_ParseAndRead     text to JSON::Value, then the message read into its records with
//                         DeserializeTaking, as the receiving link reads a reply from the tree it
//                         drops afterwards (long texts moved out of the tree, not copied);
//   RapidJson_Extract     RapidJSON DOM parse, then the same members taken out into plain
//                         structs with std::string (RapidJSON's natural UTF-8 form), with the
//                         same lenient type checks;
//   RapidJson_IntoRecords the same parse, then the same members put into our record types, the
//                         texts widened as our records hold them.
//
// Heap conditions: glibc adapts its trim and mmap thresholds to what was freed before, so the
// figures would depend on which benchmark ran earlier, and before the first adaptation it
// returns the freed top of the heap to the system after every iteration and faults it back in
// during the next. Both sides therefore run with the fixed thresholds the service sets at
// start-up (main/app): blocks below 32 MiB come from the heap and up to 64 MiB of freed heap is
// kept. KARBIS_BENCH_MALLOC=default leaves glibc's own adaptive settings instead.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <rapidjson/document.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "JsonMsg/JsonMsgDbMediaElem.h"
#include "JsonMsg/JsonMsgScheduleBlock.h"
#include "json/json_value.h"
#include "text/text_conv.h"

namespace {

// Runs before the benchmark library's main.
const bool kFixedHeapThresholds = [] {
    const char* mode = std::getenv("KARBIS_BENCH_MALLOC");
    if (mode != nullptr && std::string_view(mode) == "default") {
        benchmark::AddCustomContext("heap", "glibc adaptive thresholds");
        return false;
    }
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    benchmark::AddCustomContext("heap", "mmap threshold 32 MiB, trim threshold 64 MiB (as the service)");
    return true;
}();

// One media element as the service stores it in "elem_json" (about 900 bytes of JSON).
std::string MakeElemJson(std::mt19937& rng, unsigned id) {
    static const char* kTypes[] = {"Music", "Jingle", "Commercial", "News", "Programme", "Pause"};
    static const char* kTitles[] = {"Morning Drive", "Blue Horizon", "City Lights", "Summer Rain", "Night Shift"};
    char buf[1600];
    std::snprintf(buf, sizeof buf,
                  "{\"ElemType\":\"%s\",\"Id\":%u,\"FilePath\":\"/var/lib/karbis/media/%08u.mp3\","
                  "\"Title\":\"%s %u\",\"Artist\":\"Artist %u\",\"Album\":\"Album %u\",\"Genre\":\"Pop\","
                  "\"Duration\":%.3f,\"Gain\":%.1f,\"Marks\":{\"StartThis\":%.3f,\"StartNext\":%.3f,"
                  "\"FadeIn\":%.2f,\"FadeOut\":%.2f,\"IntroEnd\":%.3f,\"OutroStart\":%.3f},"
                  "\"FixedStart\":%s,\"Commands\":[{\"Type\":\"Rds\",\"Text\":\"Now playing %u\"}],"
                  "\"Rotation\":{\"Category\":%u,\"Weight\":%u},\"Zones\":[1,2,3],"
                  "\"UserAttributes\":{\"Composer\":\"Composer %u\",\"Publisher\":\"Publisher %u\","
                  "\"Isrc\":\"DEA%09u\",\"Year\":%u,\"Language\":\"de\",\"Mood\":\"calm\","
                  "\"Comment\":\"Long comment text that stands for the free-form notes of the editor %u\"},"
                  "\"MediaplanPositionId\":%u,\"Loudness\":{\"Integrated\":-%.1f,\"Range\":%.1f,\"Peak\":-%.1f}}",
                  kTypes[rng() % 6], id, static_cast<unsigned>(rng() % 100000000), kTitles[rng() % 5],
                  static_cast<unsigned>(rng() % 1000), static_cast<unsigned>(rng() % 500),
                  static_cast<unsigned>(rng() % 300), (rng() % 400000) / 1000.0, -((rng() % 120) / 10.0),
                  (rng() % 5000) / 1000.0, 180 + (rng() % 60000) / 1000.0, (rng() % 300) / 100.0,
                  (rng() % 300) / 100.0, (rng() % 20000) / 1000.0, 170 + (rng() % 10000) / 1000.0,
                  rng() % 2 ? "true" : "false", id, static_cast<unsigned>(rng() % 50),
                  static_cast<unsigned>(rng() % 10), static_cast<unsigned>(rng() % 900),
                  static_cast<unsigned>(rng() % 900), static_cast<unsigned>(rng() % 1000000000),
                  1960 + static_cast<unsigned>(rng() % 64), id, static_cast<unsigned>(rng() % 100000),
                  14 + (rng() % 100) / 10.0, (rng() % 200) / 10.0, (rng() % 30) / 10.0);
    return buf;
}

// A JSON string literal of the text (the quotes and backslashes escaped).
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    out.reserve(text.size() + text.size() / 8 + 2);
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string MakeDbElemsReply(int count) {
    std::mt19937 rng(42);
    std::string s = R"({"msg":"select_db_elems_result","msg_id":77,"ack_msg_id":12,"client_id":"db-a","db_elems":[)";
    for (int i = 0; i < count; ++i) {
        if (i)
            s += ',';
        s += "{\"elem_id\":" + std::to_string(100000 + i) + ",\"time_stamp\":" + std::to_string(1718236800000ull + i) +
             ",\"deleted\":" + (i % 50 == 0 ? "true" : "false") +
             ",\"elem_json\":" + Quoted(MakeElemJson(rng, 100000 + i)) + "}";
    }
    s += "]}";
    return s;
}

std::string MakeBlocksReply(int blocks, int elemsPerBlock) {
    std::mt19937 rng(7);
    std::string s = R"({"msg":"select_schedule_block_result","msg_id":78,"ack_msg_id":13,"client_id":"db-a","blocks":[)";
    for (int b = 0; b < blocks; ++b) {
        std::string content = "{\"root\":{\"Name\":\"Block " + std::to_string(b) + "\",\"Elems\":[";
        for (int e = 0; e < elemsPerBlock; ++e) {
            if (e)
                content += ',';
            content += MakeElemJson(rng, static_cast<unsigned>(b * 1000 + e));
        }
        content += "]}}";
        if (b)
            s += ',';
        s += "{\"schedule_id\":3,\"block_date_time\":" + std::to_string(1718236800000ll + b * 1800000ll) +
             ",\"plist_type\":\"Block\",\"block_json\":" + Quoted(content) + ",\"block_id\":" +
             std::to_string(5000 + b) + ",\"time_stamp\":" + std::to_string(1718230000000ull + b) +
             ",\"deleted\":false,\"total_elems\":" + std::to_string(elemsPerBlock) + ",\"zyr_owner\":\"Z1\"}";
    }
    s += "]}";
    return s;
}

const std::string& DbElemsText() {
    static const std::string text = MakeDbElemsReply(5000);
    return text;
}

const std::string& BlocksText() {
    static const std::string text = MakeBlocksReply(48, 200);
    return text;
}

// ---- RapidJSON extraction, with the lenient rules of our records

using RjValue = rapidjson::Value;

uint32_t RjU32(const RjValue& object, const char* key) {
    auto it = object.FindMember(key);
    return it != object.MemberEnd() && it->value.IsUint() ? it->value.GetUint() : 0;
}
uint64_t RjU64(const RjValue& object, const char* key) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd())
        return 0;
    if (it->value.IsUint64())
        return it->value.GetUint64();
    return it->value.IsInt64() ? static_cast<uint64_t>(it->value.GetInt64()) : 0;
}
int64_t RjI64(const RjValue& object, const char* key) {
    return static_cast<int64_t>(RjU64(object, key));
}
bool RjBool(const RjValue& object, const char* key) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd())
        return false;
    const RjValue& v = it->value;
    if (v.IsBool())
        return v.GetBool();
    if (v.IsNumber())
        return v.GetDouble() != 0.0;
    return false;
}
std::string RjText(const RjValue& object, const char* key) {
    auto it = object.FindMember(key);
    return it != object.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : std::string();
}
std::wstring RjWide(const RjValue& object, const char* key) {
    auto it = object.FindMember(key);
    return it != object.MemberEnd() && it->value.IsString()
               ? text::UTF8_UTF16(std::string_view(it->value.GetString(), it->value.GetStringLength()))
               : std::wstring();
}
std::optional<uint32_t> RjOptU32(const RjValue& object, const char* key) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsUint())
        return std::nullopt;
    return it->value.GetUint();
}

struct PlainElem {
    uint32_t ElemId;
    uint64_t TimeStamp;
    bool Deleted;
    std::string ElemJson;
};

struct PlainBlock {
    uint32_t ScheduleId;
    int64_t BlockDateTime;
    std::string PlistType;
    std::string BlockJson;
    uint32_t BlockId;
    uint64_t TimeStamp;
    bool Deleted;
    std::optional<uint32_t> TotalElems;
    std::optional<std::string> ZyrOwner;
};

struct PlainEnvelope {
    uint32_t MsgId;
    uint32_t AckMsgId;
    std::string ClientId;
};

PlainEnvelope RjEnvelope(const rapidjson::Document& doc) {
    return {RjU32(doc, "msg_id"), RjU32(doc, "ack_msg_id"), RjText(doc, "client_id")};
}

// ---- the benchmarks

void Ours_Parse(benchmark::State& state, const std::string& (*input)()) {
    const std::string& text = input();
    for (auto _ : state) {
        JSON::Value doc;
        benchmark::DoNotOptimize(JSON::Value::Parse(std::string_view(text), doc));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

template <class Msg>
void Ours_ParseAndRead(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        JSON::Value doc;
        JSON::Value::Parse(std::string_view(text), doc);
        Msg msg;
        ErrInfo ei = msg.DeserializeTaking(doc);
        if (!ei.IsOk())
            state.SkipWithError("reply did not read");
        benchmark::DoNotOptimize(msg);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void RapidJson_ExtractDbElems(benchmark::State& state) {
    const std::string& text = DbElemsText();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        PlainEnvelope envelope = RjEnvelope(doc);
        std::vector<PlainElem> elems;
        const RjValue& array = doc["db_elems"];
        elems.reserve(array.Size());
        for (const RjValue& e : array.GetArray())
            elems.push_back({RjU32(e, "elem_id"), RjU64(e, "time_stamp"), RjBool(e, "deleted"), RjText(e, "elem_json")});
        benchmark::DoNotOptimize(envelope);
        benchmark::DoNotOptimize(elems);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void RapidJson_IntoRecordsDbElems(benchmark::State& state) {
    const std::string& text = DbElemsText();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        Network::JsonMsgDbElemsFromCategoryResult msg;
        msg.MsgId = RjU32(doc, "msg_id");
        msg.AckMsgId = RjU32(doc, "ack_msg_id");
        msg.ClientId = RjWide(doc, "client_id");
        const RjValue& array = doc["db_elems"];
        msg.DbElems.reserve(array.Size());
        for (const RjValue& e : array.GetArray())
            msg.DbElems.push_back(MelvarDbServiceCommon::DbMediaElem{RjU32(e, "elem_id"), RjU64(e, "time_stamp"),
                                                                     RjBool(e, "deleted"), RjWide(e, "elem_json")});
        benchmark::DoNotOptimize(msg);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void RapidJson_ExtractBlocks(benchmark::State& state) {
    const std::string& text = BlocksText();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        PlainEnvelope envelope = RjEnvelope(doc);
        std::vector<PlainBlock> blocks;
        const RjValue& array = doc["blocks"];
        blocks.reserve(array.Size());
        for (const RjValue& b : array.GetArray()) {
            PlainBlock block{RjU32(b, "schedule_id"), RjI64(b, "block_date_time"), RjText(b, "plist_type"),
                             RjText(b, "block_json"),  RjU32(b, "block_id"),        RjU64(b, "time_stamp"),
                             RjBool(b, "deleted"),     RjOptU32(b, "total_elems"),  std::nullopt};
            auto owner = b.FindMember("zyr_owner");
            if (owner != b.MemberEnd() && owner->value.IsString())
                block.ZyrOwner = std::string(owner->value.GetString(), owner->value.GetStringLength());
            blocks.push_back(std::move(block));
        }
        benchmark::DoNotOptimize(envelope);
        benchmark::DoNotOptimize(blocks);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void RapidJson_IntoRecordsBlocks(benchmark::State& state) {
    const std::string& text = BlocksText();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        Network::JsonMsgScheduleBlockSelectResult msg;
        msg.MsgId = RjU32(doc, "msg_id");
        msg.AckMsgId = RjU32(doc, "ack_msg_id");
        msg.ClientId = RjWide(doc, "client_id");
        const RjValue& array = doc["blocks"];
        msg.Blocks.reserve(array.Size());
        for (const RjValue& b : array.GetArray()) {
            MelvarDbServiceCommon::ScheduleBlock& block = msg.Blocks.emplace_back();
            block.ScheduleId = RjU32(b, "schedule_id");
            block.BlockDateTime = RjI64(b, "block_date_time");
            block.PlistType = MelvarDbServiceCommon::StrToPlistBlockType(RjWide(b, "plist_type"));
            block.BlockJson = RjWide(b, "block_json");
            block.BlockId = RjU32(b, "block_id");
            block.TimeStamp = RjU64(b, "time_stamp");
            block.Deleted = RjBool(b, "deleted");
            block.TotalElems = RjOptU32(b, "total_elems");
            auto owner = b.FindMember("zyr_owner");
            if (owner != b.MemberEnd() && owner->value.IsString())
                block.ZyrOwner = text::UTF8_UTF16(std::string_view(owner->value.GetString(), owner->value.GetStringLength()));
        }
        benchmark::DoNotOptimize(msg);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(Ours_Parse, DbElems, &DbElemsText)->Unit(benchmark::kMillisecond);
void Ours_ParseAndReadDbElems(benchmark::State& state) {
    Ours_ParseAndRead<Network::JsonMsgDbElemsFromCategoryResult>(state, DbElemsText());
}
BENCHMARK(Ours_ParseAndReadDbElems)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJson_ExtractDbElems)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJson_IntoRecordsDbElems)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(Ours_Parse, Blocks, &BlocksText)->Unit(benchmark::kMillisecond);
void Ours_ParseAndReadBlocks(benchmark::State& state) {
    Ours_ParseAndRead<Network::JsonMsgScheduleBlockSelectResult>(state, BlocksText());
}
BENCHMARK(Ours_ParseAndReadBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJson_ExtractBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJson_IntoRecordsBlocks)->Unit(benchmark::kMillisecond);
