// The memory of documents built on one thread and freed on others, as the REST answers are (built
// on the brain thread, freed on one of the HTTP I/O threads), and the time of building and freeing
// a document on one thread, the blocks' fast path.
//
//     bench_subm_common_json_node_pool --benchmark_filter=CrossThread --benchmark_min_time=3600
//
// runs the mixed load for an hour; "rss_kb_per_min" is the growth of the process's resident set
// after the warm-up, "heap_growth_kb" that of the C library's heap, "kept_kb" what the freeing
// threads' block caches hold at the end.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "json/json_node_pool.h"
#include "json/json_value.h"

namespace {

// A document of the audio-processor template's shape: groups of parameters with texts too long
// to sit inside a value.
JSON::Value MakeTemplate(int seed) {
    wchar_t text[96];
    JSON::Value doc;
    std::swprintf(text, std::size(text), L"processor template %d with a name longer than a value holds", seed);
    doc[L"Name"] = text;
    JSON::Value& groups = doc[L"Groups"];
    for (int g = 0; g < 16; ++g) {
        JSON::Value& group = groups[g];
        std::swprintf(text, std::size(text), L"group title number %d of the template", g);
        group[L"Title"] = text;
        JSON::Value& params = group[L"Parameters"];
        for (int p = 0; p < 20 + (seed + g) % 12; ++p) {
            JSON::Value& param = params[p];
            param[L"Id"] = g * 100 + p;
            std::swprintf(text, std::size(text), L"parameter caption %d in group %d", p, g);
            param[L"Caption"] = text;
            param[L"Min"] = -24.0;
            param[L"Max"] = 24.0;
            param[L"Value"] = 0.25 * p;
        }
    }
    return doc;
}

int64_t ResidentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) / 1024;
}

int64_t HeapKb() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd) / 1024;
}

// Threads that free the documents handed to them, like the HTTP I/O threads; a bounded queue
// each, so the builder waits rather than piling documents up.
class Freers {
public:
    explicit Freers(int count) {
        for (int i = 0; i < count; ++i)
            _lanes.push_back(std::make_unique<Lane>());
        for (auto& lane : _lanes)
            lane->thread = std::thread([l = lane.get()] { Run(*l); });
    }
    ~Freers() {
        for (auto& lane : _lanes) {
            {
                std::lock_guard<std::mutex> lock(lane->mutex);
                lane->stop = true;
            }
            lane->wake.notify_all();
            lane->thread.join();
        }
    }
    void Hand(size_t n, JSON::Value doc) {
        Lane& lane = *_lanes[n % _lanes.size()];
        std::unique_lock<std::mutex> lock(lane.mutex);
        lane.room.wait(lock, [&] { return lane.docs.size() < 4; });
        lane.docs.push_back(std::move(doc));
        lane.wake.notify_all();
    }
    // Waits until every lane is empty; the bytes their caches hold.
    int64_t DrainAndKeptKb() {
        int64_t kept = 0;
        for (auto& lane : _lanes) {
            std::unique_lock<std::mutex> lock(lane->mutex);
            lane->room.wait(lock, [&] { return lane->docs.empty() && !lane->busy; });
            kept += static_cast<int64_t>(lane->kept);
        }
        return kept / 1024;
    }

private:
    struct Lane {
        std::mutex mutex;
        std::condition_variable wake, room;
        std::deque<JSON::Value> docs;
        bool stop = false, busy = false;
        size_t kept = 0;
        std::thread thread;
    };
    static void Run(Lane& lane) {
        std::unique_lock<std::mutex> lock(lane.mutex);
        for (;;) {
            lane.wake.wait(lock, [&] { return lane.stop || !lane.docs.empty(); });
            if (lane.docs.empty())
                return;
            JSON::Value doc = std::move(lane.docs.front());
            lane.docs.pop_front();
            lane.busy = true;
            lock.unlock();
            doc = JSON::Value();
            const size_t kept = JSON::detail::NodeCacheBytes();
            lock.lock();
            lane.busy = false;
            lane.kept = kept;
            lane.room.notify_all();
        }
    }
    std::vector<std::unique_ptr<Lane>> _lanes;
};

// Documents built here and freed on 10 threads; the figures after a warm-up of 2,000 documents.
void BM_CrossThreadFree(benchmark::State& state) {
    Freers freers(static_cast<int>(state.range(0)));
    size_t n = 0;
    for (; n < 2000; ++n)
        freers.Hand(n, MakeTemplate(static_cast<int>(n)));
    freers.DrainAndKeptKb();
    const int64_t rssStart = ResidentKb(), heapStart = HeapKb();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        freers.Hand(n, MakeTemplate(static_cast<int>(n)));
        ++n;
    }
    const int64_t kept = freers.DrainAndKeptKb();
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
    const int64_t rssEnd = ResidentKb();
    state.counters["rss_start_kb"] = static_cast<double>(rssStart);
    state.counters["rss_growth_kb"] = static_cast<double>(rssEnd - rssStart);
    state.counters["rss_kb_per_min"] = minutes > 0 ? static_cast<double>(rssEnd - rssStart) / minutes : 0.0;
    state.counters["heap_growth_kb"] = static_cast<double>(HeapKb() - heapStart);
    state.counters["kept_kb"] = static_cast<double>(kept);
}
BENCHMARK(BM_CrossThreadFree)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The fast path: a thread that builds and frees its own documents.
void BM_BuildAndFreeOnOneThread(benchmark::State& state) {
    int seed = 0;
    for (auto _ : state) {
        JSON::Value doc = MakeTemplate(seed++);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_BuildAndFreeOnOneThread)->Unit(benchmark::kMicrosecond);

}  // namespace
