// The blocks each thread keeps for the JSON document model: a thread keeps only what it will
// hand out again. Documents built on one thread and freed on others (the REST routes build on
// the brain thread and free on an I/O thread) leave nothing behind in the freeing threads, a
// thread that also builds documents of its own keeps at most what its own take, and a thread
// that frees its own documents still builds the next from its blocks without the heap.

#include "json/json_node_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cwchar>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "json/json_value.h"

namespace json_node_pool_test {

using JSON::Value;

// A document of the shape the REST routes answer: an object of arrays of objects whose texts are
// too long to sit inside the value; tens of kB of blocks. Its texts are formatted into a buffer,
// so that building it takes nothing from the heap but the document's own blocks.
Value MakeDocument(int seed, int width) {
    wchar_t text[96];
    Value doc;
    std::swprintf(text, std::size(text), L"template-%d-with-a-name-longer-than-a-value-holds", seed);
    doc[L"Name"] = text;
    Value& groups = doc[L"Groups"];
    for (int g = 0; g < 12; ++g) {
        Value& group = groups[g];
        std::swprintf(text, std::size(text), L"group title number %d of the template", g);
        group[L"Title"] = text;
        Value& params = group[L"Parameters"];
        for (int p = 0; p < width; ++p) {
            Value& param = params[p];
            param[L"Id"] = seed * 1000 + g * 100 + p;
            std::swprintf(text, std::size(text), L"parameter caption %d in group %d", p, g);
            param[L"Caption"] = text;
            param[L"Value"] = 0.25 * p;
        }
    }
    return doc;
}

// A thread that frees the documents it is handed and, when asked, builds and frees one of its own
// each round; after each round it notes what its cache holds.
class FreeingThread {
public:
    explicit FreeingThread(bool buildsOwn) : _buildsOwn(buildsOwn), _thread([this] { _Run(); }) {}
    ~FreeingThread() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        _thread.join();
    }

    // Hands the documents over and waits until they are freed.
    void FreeRound(std::vector<Value> docs) {
        std::unique_lock<std::mutex> lock(_mutex);
        _docs = std::move(docs);
        const size_t round = ++_rounds;
        _wake.notify_all();
        _done.wait(lock, [&] { return _roundsDone == round; });
    }
    // Bytes the thread's cache held after its first round of its own document alone, and at most
    // after any round.
    size_t OwnBytes() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _ownBytes;
    }
    size_t MostCached() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _mostCached;
    }

private:
    void _Run() {
        if (_buildsOwn) {
            // What its own document leaves in a cache that held nothing before.
            JSON::detail::TrimNodeCache();
            { Value own = MakeDocument(-1, 8); }
            std::lock_guard<std::mutex> lock(_mutex);
            _ownBytes = JSON::detail::NodeCacheBytes();
        }
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [&] { return _stop || _roundsDone != _rounds; });
            if (_stop)
                return;
            std::vector<Value> docs = std::move(_docs);
            lock.unlock();
            {
                Value own;
                if (_buildsOwn)
                    own = MakeDocument(-1, 8);
                docs.clear();
            }
            const size_t cached = JSON::detail::NodeCacheBytes();
            lock.lock();
            _mostCached = std::max(_mostCached, cached);
            ++_roundsDone;
            _done.notify_all();
        }
    }

    const bool _buildsOwn;
    mutable std::mutex _mutex;
    std::condition_variable _wake, _done;
    std::vector<Value> _docs;
    size_t _rounds = 0, _roundsDone = 0;
    size_t _ownBytes = 0, _mostCached = 0;
    bool _stop = false;
    std::thread _thread;
};

TEST(JsonNodePool, DocumentsFreedOnOtherThreadsStayOutOfTheirCaches) {
    if (!JSON::detail::NodeCachingActive())
        GTEST_SKIP() << "blocks are not kept in this build (every block is its own heap block)";
    struct Row {
        const char* what;
        bool buildsOwn;
    };
    const Row rows[] = {
        {"frees only documents built elsewhere", false},
        {"builds and frees one of its own each round too", true},
    };
    constexpr int kThreadsPerRow = 3;
    constexpr int kRounds = 40;
    constexpr int kDocsPerRound = 2;
    std::vector<std::unique_ptr<FreeingThread>> threads;
    for (const Row& row : rows)
        for (int i = 0; i < kThreadsPerRow; ++i)
            threads.push_back(std::make_unique<FreeingThread>(row.buildsOwn));

    // About 40 rounds of 2 documents for each thread: megabytes of blocks freed on each.
    size_t builtBytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (size_t t = 0; t < threads.size(); ++t) {
            std::vector<Value> docs;
            for (int d = 0; d < kDocsPerRound; ++d)
                docs.push_back(MakeDocument(round * 100 + d, 24));
            if (round == 0 && t == 0) {
                JSON::detail::TrimNodeCache();
                { Value probe = MakeDocument(0, 24); }
                builtBytes = JSON::detail::NodeCacheBytes();
            }
            threads[t]->FreeRound(std::move(docs));
        }
    }
    ASSERT_GT(builtBytes, 10000u) << "the documents take too few blocks to show anything";
    const size_t freedPerThread = builtBytes * kRounds * kDocsPerRound;
    for (size_t t = 0; t < threads.size(); ++t) {
        const Row& row = rows[t / kThreadsPerRow];
        SCOPED_TRACE(std::string(row.what) + ", thread " + std::to_string(t % kThreadsPerRow));
        const size_t most = threads[t]->MostCached();
        if (!row.buildsOwn) {
            EXPECT_EQ(most, 0u) << "of about " << freedPerThread << " bytes freed there";
        } else {
            EXPECT_GT(threads[t]->OwnBytes(), 0u);
            EXPECT_LE(most, threads[t]->OwnBytes()) << "of about " << freedPerThread << " bytes freed there";
        }
    }
}

// The fast path stays: a thread that frees its own document builds the same one again from the
// blocks it kept, without a call to the heap.
TEST(JsonNodePool, AThreadBuildsItsNextDocumentFromTheBlocksOfItsLast) {
    if (!JSON::detail::NodeCachingActive())
        GTEST_SKIP() << "blocks are not kept in this build (every block is its own heap block)";
    std::thread([] {
        { Value first = MakeDocument(1, 24); }
        const size_t kept = JSON::detail::NodeCacheBytes();
        EXPECT_GT(kept, 10000u);
        karbis_test::AllocationCounter count;
        {
            Value second = MakeDocument(1, 24);
            EXPECT_EQ(count.Allocations(), 0u);
        }
        EXPECT_EQ(JSON::detail::NodeCacheBytes(), kept);
        JSON::detail::TrimNodeCache();
        EXPECT_EQ(JSON::detail::NodeCacheBytes(), 0u);
    }).join();
}

}  // namespace json_node_pool_test
