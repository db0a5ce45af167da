// JSON parse-to-tree and write, measured on the same inputs with our JSON::Value, RapidJSON's
// DOM and nlohmann-json, so that the ratios come from one run:
//   Schedule  ~1 MB document of many small objects and strings, like a schedule block list
//             (ASCII, and a variant with Cyrillic titles);
//   Stream    100,000 small NUL-framed messages (ours through the stream parser, the others
//             parsing each framed message);
//   Numbers   an array of integers and doubles.
// Our parser reads UTF-8 into wide text; our writer produces wide text, or UTF-8 bytes (what a
// caller sends or stores) straight from the stored text in the "Utf8" write variant.
// Every parse reports its heap: the peak bytes held while parsing and holding the tree, per byte
// of text ("peak_per_text"), and the allocations of one document on a thread that never parsed
// before ("allocs") and per document in the timed loop ("allocs_per_doc", beside the time),
// counted by this program's operator new and, for RapidJSON, by its base allocator (the C
// library's heap, as its default one).

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json/json_node_pool.h"
#include "json/json_stream_parser.h"
#include "json/json_value.h"

// ---------------------------------------------------------------- heap counting

namespace {
// Counting runs only while a heap report is taken, so that the timed loops pay nothing for it.
std::atomic<bool> g_heapCounting{false};
std::atomic<int64_t> g_heapLive{0};
std::atomic<int64_t> g_heapPeak{0};
// Every allocation, counted always (one relaxed add each).
std::atomic<int64_t> g_allocations{0};

void* CountedAlloc(size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr)
        throw std::bad_alloc();
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (!g_heapCounting.load(std::memory_order_relaxed))
        return p;
    const int64_t live = g_heapLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                         static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_heapPeak.load(std::memory_order_relaxed);
    while (live > peak && !g_heapPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

void CountedFree(void* p) noexcept {
    if (p == nullptr)
        return;
    if (g_heapCounting.load(std::memory_order_relaxed))
        g_heapLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(size_t n) {
    return CountedAlloc(n);
}
void* operator new[](size_t n) {
    return CountedAlloc(n);
}
void operator delete(void* p) noexcept {
    CountedFree(p);
}
void operator delete[](void* p) noexcept {
    CountedFree(p);
}
void operator delete(void* p, size_t) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, size_t) noexcept {
    CountedFree(p);
}

namespace {

// RapidJSON's default base allocator with its calls counted.
class CountingCrtAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size) {
        if (size == 0)
            return nullptr;
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        return std::malloc(size);
    }
    void* Realloc(void* original, size_t, size_t newSize) {
        if (newSize == 0) {
            std::free(original);
            return nullptr;
        }
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        return std::realloc(original, newSize);
    }
    static void Free(void* p) { std::free(p); }
};
using RapidDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingCrtAllocator>,
                                                 CountingCrtAllocator>;

// Allocations per document of a timed loop, from the count before it.
void ReportLoopAllocations(benchmark::State& state, int64_t before) {
    state.counters["allocs_per_doc"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

// Bytes the C library's heap holds (for RapidJSON too, whose allocator calls malloc directly).
int64_t MallocHeld() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// The heap one parse takes, run once outside the timed loop: "tree_per_text", what the tree
// holds once built (all libraries, from the C library's count), and through operator new (ours
// and nlohmann) "peak_per_text", the peak while parsing and holding, and "allocs".
template <class ParseFn>
void ReportParseHeap(benchmark::State& state, size_t textBytes, ParseFn parse) {
    // Our tree's blocks as a thread that never parsed before gets them, none reused.
    JSON::detail::TrimNodeCache();
    g_heapLive.store(0);
    g_heapPeak.store(0);
    const int64_t allocationsBefore = g_allocations.load();
    const int64_t held = MallocHeld();
    int64_t tree = 0;
    g_heapCounting.store(true);
    // The parse frees nothing that was allocated before it.
    parse([&] { tree = MallocHeld() - held; });
    g_heapCounting.store(false);
    const double text = static_cast<double>(textBytes);
    state.counters["tree_per_text"] = static_cast<double>(tree) / text;
    state.counters["peak_per_text"] = static_cast<double>(g_heapPeak.load()) / text;
    state.counters["allocs"] = static_cast<double>(g_allocations.load() - allocationsBefore);
}

std::string MakeSchedule(bool cyrillic) {
    std::mt19937 rng(42);
    static const char* kTypes[] = {"music", "jingle", "commercial", "news", "programme", "pause"};
    static const char* kLatin[] = {"Morning Drive", "Blue Horizon", "City Lights", "Summer Rain",
                                   "Night Shift"};
    static const char* kCyr[] = {"Утренний эфир", "Голубой горизонт", "Огни города", "Летний дождь",
                                 "Ночная смена"};
    std::string s = "{\"blocks\":[";
    char buf[1024];
    for (int block = 0; s.size() < 1000000; ++block) {
        if (block)
            s += ',';
        std::snprintf(buf, sizeof buf, "{\"id\":%d,\"start\":\"2024-06-11T%02d:%02d:00\",\"elements\":[",
                      100000 + block, block % 24, block % 60);
        s += buf;
        for (int e = 0; e < 12; ++e) {
            if (e)
                s += ',';
            int n = static_cast<int>(rng() % 5);
            const char* title = (cyrillic && rng() % 4 == 0) ? kCyr[n] : kLatin[n];
            std::snprintf(
                buf, sizeof buf,
                "{\"id\":%u,\"type\":\"%s\",\"title\":\"%s %u\",\"artist\":\"Artist %u\","
                "\"file\":\"/var/lib/karbis/media/%08u.mp3\",\"duration\":%.3f,\"gain\":%.1f,"
                "\"fadeIn\":%.2f,\"fadeOut\":%.2f,\"marks\":{\"startThis\":%.3f,\"startNext\":%.3f},"
                "\"fixedStart\":%s,\"tags\":[\"%s\",\"rotation\"],\"zone\":null}",
                static_cast<unsigned>(rng() % 1000000), kTypes[rng() % 6], title,
                static_cast<unsigned>(rng() % 1000), static_cast<unsigned>(rng() % 500),
                static_cast<unsigned>(rng() % 100000000), (rng() % 400000) / 1000.0, -((rng() % 120) / 10.0),
                (rng() % 300) / 100.0, (rng() % 300) / 100.0, (rng() % 5000) / 1000.0,
                180 + (rng() % 60000) / 1000.0, rng() % 2 ? "true" : "false", kTypes[rng() % 6]);
            s += buf;
        }
        s += "]}";
    }
    s += "]}";
    return s;
}

std::string MakeNumbers() {
    std::mt19937_64 rng(7);
    std::string s = "[";
    char buf[64];
    for (int i = 0; i < 100000; ++i) {
        if (i)
            s += ',';
        switch (i % 4) {
            case 0:
                std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(rng() % 2000000) - 1000000);
                break;
            case 1:
                std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(rng() % 100000000) / 1000.0);
                break;
            case 2:
                std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(rng()) / 3.0e15);
                break;
            default:
                std::snprintf(buf, sizeof buf, "%.3e", static_cast<double>(rng() % 1000000) * 1e-9);
                break;
        }
        s += buf;
    }
    s += ']';
    return s;
}

// 100,000 small messages, each ended by a zero byte.
std::string MakeStream() {
    std::string s;
    char buf[256];
    for (int i = 0; i < 100000; ++i) {
        std::snprintf(buf, sizeof buf,
                      "{\"Command\":\"StateChanged\",\"Id\":%d,\"Params\":{\"Element\":%d,\"Position\":%.3f,"
                      "\"Playing\":%s}}",
                      i, i * 7 % 1000, i * 0.04, i % 2 ? "true" : "false");
        s += buf;
        s += '\0';
    }
    return s;
}

const std::string& Input(int which) {
    static const std::string inputs[] = {MakeSchedule(false), MakeSchedule(true), MakeNumbers()};
    return inputs[which];
}

const std::string& Stream() {
    static const std::string stream = MakeStream();
    return stream;
}

const char* kInputNames[] = {"ScheduleAscii", "ScheduleCyrillic", "Numbers"};

// ---------------------------------------------------------------- parse

void BM_Parse_Ours(benchmark::State& state) {
    const std::string& in = Input(static_cast<int>(state.range(0)));
    ReportParseHeap(state, in.size(), [&](auto built) {
        JSON::Value v;
        JSON::Value::Parse(std::string_view(in), v);
        built();
    });
    // The timed loop starts, as a service does after its first documents, with the blocks of
    // that tree kept for reuse.
    const int64_t allocations = g_allocations.load();
    for (auto _ : state) {
        JSON::Value v;
        if (!JSON::Value::Parse(std::string_view(in), v))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    ReportLoopAllocations(state, allocations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetLabel(kInputNames[state.range(0)]);
}

void BM_Parse_RapidJson(benchmark::State& state) {
    const std::string& in = Input(static_cast<int>(state.range(0)));
    ReportParseHeap(state, in.size(), [&](auto built) {
        RapidDocument d;
        d.Parse(in.c_str(), in.size());
        built();
    });
    const int64_t allocations = g_allocations.load();
    for (auto _ : state) {
        RapidDocument d;
        d.Parse(in.c_str(), in.size());
        if (d.HasParseError())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(d);
    }
    ReportLoopAllocations(state, allocations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetLabel(kInputNames[state.range(0)]);
}

void BM_Parse_Nlohmann(benchmark::State& state) {
    const std::string& in = Input(static_cast<int>(state.range(0)));
    ReportParseHeap(state, in.size(), [&](auto built) {
        nlohmann::json j = nlohmann::json::parse(in);
        built();
    });
    const int64_t allocations = g_allocations.load();
    for (auto _ : state) {
        nlohmann::json j = nlohmann::json::parse(in);
        benchmark::DoNotOptimize(j);
    }
    ReportLoopAllocations(state, allocations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetLabel(kInputNames[state.range(0)]);
}

// ---------------------------------------------------------------- write

void BM_Write_Ours(benchmark::State& state) {
    const std::string& in = Input(static_cast<int>(state.range(0)));
    JSON::Value v;
    JSON::Value::Parse(std::string_view(in), v);
    for (auto _ : state) {
        std::wstring out;
        v.GetString(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetLabel(kInputNames[state.range(0)]);
}

void BM_Write_OursUtf8(benchmark::State& state) {
    const std::string& in = Input(static_cast<int>(state.range(0)));
    JSON::Value v;
    JSON::Value::Parse(std::string_view(in), v);
    for (auto _ : state) {
        std::string out;
        v.GetStringUtf8(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetLabel(kInputNames[state.range(0)]);
}

void BM_Write_RapidJson(benchmark::State& state) {
    const std::string& in = Input(static_cast<int>(state.range(0)));
    rapidjson::Document d;
    d.Parse(in.c_str(), in.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetLabel(kInputNames[state.range(0)]);
}

void BM_Write_Nlohmann(benchmark::State& state) {
    const std::string& in = Input(static_cast<int>(state.range(0)));
    nlohmann::json j = nlohmann::json::parse(in);
    for (auto _ : state) {
        std::string out = j.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetLabel(kInputNames[state.range(0)]);
}

// ---------------------------------------------------------------- message stream

void BM_Stream_Ours(benchmark::State& state) {
    const std::string& in = Stream();
    std::unique_ptr<JSON::IStreamParser> parser(JSON::Factory::CreateStreamParser(nullptr));
    size_t chunk = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        size_t messages = 0;
        for (size_t at = 0; at < in.size(); at += chunk) {
            if (!parser->SetUtf8Stream(in.data() + at, std::min(chunk, in.size() - at)).IsOk())
                state.SkipWithError("chunk refused");
            ErrInfo err;
            while (const JSON::Value* v = parser->GetValue(err)) {
                benchmark::DoNotOptimize(v);
                ++messages;
            }
        }
        if (messages != 100000)
            state.SkipWithError("lost messages");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}

void BM_Stream_RapidJson(benchmark::State& state) {
    const std::string& in = Stream();
    for (auto _ : state) {
        const char* p = in.data();
        const char* end = p + in.size();
        while (p < end) {
            const char* nul = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
            rapidjson::Document d;
            d.Parse(p, static_cast<size_t>(nul - p));
            benchmark::DoNotOptimize(d);
            p = nul + 1;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}

void BM_Stream_Nlohmann(benchmark::State& state) {
    const std::string& in = Stream();
    for (auto _ : state) {
        const char* p = in.data();
        const char* end = p + in.size();
        while (p < end) {
            const char* nul = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
            nlohmann::json j = nlohmann::json::parse(p, nul);
            benchmark::DoNotOptimize(j);
            p = nul + 1;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}

}  // namespace

BENCHMARK(BM_Parse_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJson)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_OursUtf8)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_RapidJson)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Nlohmann)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// Chunks as a socket delivers them: 64 KiB.
BENCHMARK(BM_Stream_Ours)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream_Nlohmann)->Unit(benchmark::kMillisecond);
