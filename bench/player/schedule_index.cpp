// The schedule block index against the standard containers it is measured by, in one program
// on the same input, so the ratios come from one run:
//   Add              10,000 blocks (shuffled ids, times with many equal values) entered into a
//                    new index, which is then dropped;
//   FindBlockById    10,000 look-ups of present ids in random order;
//   FindBlockByTimeGe 10,000 searches at random times;
// each against std::map (id -> entry owning the block and its place in the time order) plus
// std::multimap (time -> entry), doing the same. Each block holds one element, and both sides
// take the found block's first element, as the index's iterator does.
//   PlanTime         GetElemPlanTime of the last of 1,000 marked elements of one block, against
//                    a plain loop over the block's elements summing the same marks.
//   PlanTime_VectorOfDurations  the same sum over a plain vector of precomputed lengths, for
//                    reference only: no element is read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "schedule/ScheduleBlocksIdx.h"

namespace {

constexpr size_t kBlocks = 10000;
constexpr size_t kElems = 1000;
constexpr int64_t kSec = DateTime::Time::kNsPerSec;

std::shared_ptr<media::MediaElem> PathElem() {
    auto elem = media::CreateMediaElemObject();
    elem->SetFilePath(L"/media/e.mp3");
    return elem;
}

struct Input {
    std::vector<uint64_t> ids;
    std::vector<DateTime::Time> times;
    std::vector<std::shared_ptr<media::MediaElemsBlock>> blocks;
    std::vector<uint64_t> lookups;
    std::vector<DateTime::Time> searches;
};

const Input& TheInput() {
    static const Input input = [] {
        Input in;
        std::mt19937_64 random(11);
        for (size_t i = 0; i < kBlocks; ++i) {
            in.ids.push_back(i + 1);
            // Two days of 5-minute slots: about 17 blocks share each time.
            in.times.emplace_back(static_cast<int64_t>(random() % 576) * 300 * kSec);
            auto block = std::make_shared<media::MediaElemsBlock>();
            block->SetDbId(static_cast<uint32_t>(i + 1));
            block->AddMediaElem(PathElem());
            in.blocks.push_back(block);
        }
        std::shuffle(in.ids.begin(), in.ids.end(), random);
        in.lookups = in.ids;
        std::shuffle(in.lookups.begin(), in.lookups.end(), random);
        for (size_t i = 0; i < kBlocks; ++i)
            in.searches.emplace_back(static_cast<int64_t>(random() % (576 * 300)) * kSec);
        return in;
    }();
    return input;
}

// The same job with the standard containers: the id map owns the entries, the multimap keeps
// the time order (equal times in insertion order) and each entry knows its place in it. Its
// operations are calls, as the index's are (a library's), so that instruction counts per call
// (callgrind with --toggle-collect) compare the same thing.
class StdIndex {
public:
    struct Entry {
        DateTime::Time time;
        std::shared_ptr<media::MediaElemsBlock> block;
        std::multimap<DateTime::Time, Entry*>::iterator place;
    };
    [[gnu::noinline]] void Add(DateTime::Time t, uint64_t id, std::shared_ptr<media::MediaElemsBlock> block) {
        auto [it, added] = _byId.try_emplace(id);
        Entry& entry = it->second;
        if (added) {
            entry.time = t;
            entry.place = _byTime.emplace(t, &entry);
        } else if (entry.time != t) {
            _byTime.erase(entry.place);
            entry.time = t;
            entry.place = _byTime.emplace(t, &entry);
        }
        entry.block = std::move(block);
    }
    [[gnu::noinline]] std::shared_ptr<media::MediaElem> FindById(uint64_t id) const {
        const auto it = _byId.find(id);
        return it == _byId.end() ? nullptr : it->second.block->GetMediaElem(0);
    }
    [[gnu::noinline]] std::shared_ptr<media::MediaElem> FindByTimeGe(DateTime::Time t) const {
        const auto it = _byTime.lower_bound(t);
        return it == _byTime.end() ? nullptr : it->second->block->GetMediaElem(0);
    }

private:
    std::map<uint64_t, Entry> _byId;
    std::multimap<DateTime::Time, Entry*> _byTime;
};

template <class Index>
void Fill(Index& index, const Input& in) {
    for (size_t i = 0; i < kBlocks; ++i)
        index.Add(in.times[i], in.ids[i], in.blocks[i]);
}

void BM_Add_ScheduleBlocksIdx(benchmark::State& state) {
    const Input& in = TheInput();
    for (auto _ : state) {
        VexoPlayer::ScheduleBlocksIdx index;
        Fill(index, in);
        benchmark::DoNotOptimize(index.Size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks));
}

void BM_Add_StdMapMultimap(benchmark::State& state) {
    const Input& in = TheInput();
    for (auto _ : state) {
        StdIndex index;
        Fill(index, in);
        benchmark::DoNotOptimize(&index);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks));
}

void BM_FindBlockById_ScheduleBlocksIdx(benchmark::State& state) {
    const Input& in = TheInput();
    VexoPlayer::ScheduleBlocksIdx index;
    Fill(index, in);
    for (auto _ : state) {
        for (uint64_t id : in.lookups)
            benchmark::DoNotOptimize(index.FindBlockById(id));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks));
}

void BM_FindBlockById_StdMapMultimap(benchmark::State& state) {
    const Input& in = TheInput();
    StdIndex index;
    Fill(index, in);
    for (auto _ : state) {
        for (uint64_t id : in.lookups)
            benchmark::DoNotOptimize(index.FindById(id));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks));
}

void BM_FindBlockByTimeGe_ScheduleBlocksIdx(benchmark::State& state) {
    const Input& in = TheInput();
    VexoPlayer::ScheduleBlocksIdx index;
    Fill(index, in);
    for (auto _ : state) {
        for (DateTime::Time t : in.searches)
            benchmark::DoNotOptimize(index.FindBlockByTimeGe(t));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks));
}

void BM_FindBlockByTimeGe_StdMapMultimap(benchmark::State& state) {
    const Input& in = TheInput();
    StdIndex index;
    Fill(index, in);
    for (auto _ : state) {
        for (DateTime::Time t : in.searches)
            benchmark::DoNotOptimize(index.FindByTimeGe(t));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks));
}

std::shared_ptr<media::MediaElemsBlock> MarkedBlock() {
    auto block = std::make_shared<media::MediaElemsBlock>();
    block->SetDbId(1);
    for (size_t i = 0; i < kElems; ++i) {
        auto elem = PathElem();
        auto marking = media::CreateMediaElemMarkingObject();
        marking->SetSourceDuration(180.0 + static_cast<double>(i % 7));
        marking->SetStartThis(0.5);
        marking->SetStartNext(2.25);
        elem->SetMarking(marking);
        block->AddMediaElem(elem);
    }
    return block;
}

int64_t Ns(double seconds) {
    return static_cast<int64_t>(seconds * 1e9);
}

void BM_PlanTime_ScheduleIter(benchmark::State& state) {
    VexoPlayer::ScheduleBlocksIdx index;
    index.Add(DateTime::Time(1000 * kSec), 1, MarkedBlock());
    const VexoPlayer::ScheduleIter last = index.FindBlockById(1).LastBlockElem();
    for (auto _ : state)
        benchmark::DoNotOptimize(last.GetElemPlanTime());
}

void BM_PlanTime_PlainLoopOverElements(benchmark::State& state) {
    const auto block = MarkedBlock();
    for (auto _ : state) {
        int64_t t = 1000 * kSec;
        const size_t n = block->GetMediaElemsSize();
        for (size_t i = 0; i + 1 < n; ++i) {
            const auto marking = block->GetMediaElem(i)->GetMarking();
            t += Ns(marking->GetDuration() - marking->GetStartNext());
            t -= Ns(block->GetMediaElem(i + 1)->GetMarking()->GetStartThis());
        }
        benchmark::DoNotOptimize(t);
    }
}

void BM_PlanTime_VectorOfDurations(benchmark::State& state) {
    const auto block = MarkedBlock();
    std::vector<int64_t> lengths;
    for (size_t i = 0; i + 1 < block->GetMediaElemsSize(); ++i) {
        const auto marking = block->GetMediaElem(i)->GetMarking();
        lengths.push_back(Ns(marking->GetDuration() - marking->GetStartNext()) - Ns(0.5));
    }
    for (auto _ : state) {
        int64_t t = 1000 * kSec;
        for (int64_t length : lengths)
            t += length;
        benchmark::DoNotOptimize(t);
    }
}

}  // namespace

BENCHMARK(BM_Add_ScheduleBlocksIdx);
BENCHMARK(BM_Add_StdMapMultimap);
BENCHMARK(BM_FindBlockById_ScheduleBlocksIdx);
BENCHMARK(BM_FindBlockById_StdMapMultimap);
BENCHMARK(BM_FindBlockByTimeGe_ScheduleBlocksIdx);
BENCHMARK(BM_FindBlockByTimeGe_StdMapMultimap);
BENCHMARK(BM_PlanTime_ScheduleIter);
BENCHMARK(BM_PlanTime_PlainLoopOverElements);
BENCHMARK(BM_PlanTime_VectorOfDurations);
