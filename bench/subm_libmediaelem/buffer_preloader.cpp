// One pull of a buffer preloader whose queue is not empty, against a plain std::mutex and
// std::deque hand-off in the same shape: a producer thread tops the deque up to 64 buffers when
// the consumer wakes it. In MutexDequeHandOff the consumer wakes it once the deque has fallen a
// sixteenth below that depth, as a preloader wakes its refill for a finite source, so that both
// lines pay a wake-up of the producer equally seldom and differ in the queue only; in
// MutexDequeHandOffWakeEach it wakes it after every take, the plainest hand-off, whose pull pays a
// system call whenever the producer sleeps. Each pull is timed on its own; the counters p50_ns
// and p99_ns are the median and the 99th percentile of the times of the pulls that found the
// queue holding a buffer (the clock reads included on all lines). That is known before the pull:
// the source counts its reads, and the producer appends each buffer before it reads the next, so
// two reads more than pulls mean one buffer queued at least. Pulled back to back, the consumer outruns the
// refill at times: the preloader's pull then waits for the refill, the hand-off's returns
// nothing; empty_share is the share of pulls left out, p99_all_ns the 99th percentile of all.
// The Paced forms leave 2 microseconds between pulls (not timed), as pulls at a device's pace do.
// clock_ns is the median of an empty region timed the same way, the part of every time that is
// the clock's own.
// The pulling thread runs at the highest real-time priority where the system allows it (rt = 1),
// as a sound card's thread does in the service, above the preloaders' refill threads (the shared
// worker's run at that priority less 10). At normal priority the worker's woken refill would take
// the puller's own core away from it, which the service's threads never let happen.
//
// Names: BufferPreloaderOwnThread, BufferPreloaderSharedWorker, MutexDequeHandOff,
// MutexDequeHandOffWakeEach, each also as <name>Paced.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/DiscardLog.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "media-buffer.h"
#include "media-format.h"
#include "os/MyThread.h"
#include "players/common/buffer-preloader.h"
#include "video-codec-type.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr int64_t kFrames = 1024;
constexpr size_t kDequeDepth = 64;
// The consumer of MutexDequeHandOff wakes the producer below this.
constexpr size_t kDequeLowWater = kDequeDepth - kDequeDepth / 16;

// Hands out one 1024-frame stereo float buffer, with the position moving on, on every pull.
class EndlessSource final : public media::IMediaSource {
public:
    EndlessSource() {
        auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, 2);
        _buffer.audio = media::AudioBuffer::Allocate(format, media::SampleCounter(kFrames));
    }
    media::MediaBuffer GetMediaData() override {
        _reads.fetch_add(1, std::memory_order_release);
        return _buffer;
    }
    uint64_t Reads() const { return _reads.load(std::memory_order_acquire); }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override {
        return media::AudioCodecType::PCM32Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override {
        return media::VideoCodecType::Undefined;
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return kFrames;
    }

private:
    media::MediaBuffer _buffer;
    std::atomic<uint64_t> _reads{0};
};

double PreloaderBenchPercentile(std::vector<int64_t>& times, size_t percent) {
    std::sort(times.begin(), times.end());
    return double(times[std::min(times.size() - 1, times.size() * percent / 100)]);
}

// `pulls` counts the buffers taken before the timed pulls.
template <class Pull>
void TimedPulls(benchmark::State& state, const EndlessSource& source, uint64_t pulls, Pull&& pull) {
    const bool paced = state.range(0) != 0;
    std::vector<int64_t> filled;
    std::vector<int64_t> all;
    filled.reserve(1 << 20);
    all.reserve(1 << 20);
    uint64_t leftOut = 0;
    const bool realtime = os::MyThread::MakeCurrentThreadRealtime(os::DispatchRealtimeFifo, 0) == 0;
    state.counters["rt"] = realtime ? 1 : 0;
    std::vector<int64_t> clock(10000);
    for (int64_t& ns : clock) {
        const auto begin = std::chrono::steady_clock::now();
        const auto end = std::chrono::steady_clock::now();
        ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count();
    }
    state.counters["clock_ns"] = PreloaderBenchPercentile(clock, 50);
    for (auto _ : state) {
        const bool queued = source.Reads() >= pulls + 2;
        const auto begin = std::chrono::steady_clock::now();
        media::MediaBuffer b = pull();
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(b.audio.get());
        pulls += b.audio ? 1 : 0;
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count();
        if (all.size() < all.capacity())
            all.push_back(ns);
        if (!queued)
            ++leftOut;
        else if (filled.size() < filled.capacity())
            filled.push_back(ns);
        if (paced) {
            state.PauseTiming();
            const auto until = end + std::chrono::microseconds(2);
            while (std::chrono::steady_clock::now() < until) {
            }
            state.ResumeTiming();
        }
    }
    if (!filled.empty()) {
        state.counters["p50_ns"] = PreloaderBenchPercentile(filled, 50);
        state.counters["p99_ns"] = PreloaderBenchPercentile(filled, 99);
    }
    if (!all.empty())
        state.counters["p99_all_ns"] = PreloaderBenchPercentile(all, 99);
    state.counters["empty_share"] = double(leftOut) / double(std::max<int64_t>(1, state.iterations()));
    if (realtime) {
        const sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    }
}

void PreloaderPulls(benchmark::State& state, bool ownThread) {
    media::BufferPreloaderInfo info;
    // 64 buffers of 1024 frames, as deep as the hand-off's deque.
    info.AudioQueueThresholdSec = double(kDequeDepth * kFrames) / 48000.0;
    info.OwnThread = ownThread;
    auto preloader = media::CreateBufferPreloader(info);
    auto source = std::make_shared<EndlessSource>();
    preloader->ConnectMediaSource(source);
    preloader->GetMediaData();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TimedPulls(state, *source, 1, [&] { return preloader->GetMediaData(); });
}

void BM_BufferPreloaderOwnThread(benchmark::State& state) {
    PreloaderPulls(state, true);
}

void BM_BufferPreloaderSharedWorker(benchmark::State& state) {
    PreloaderPulls(state, false);
}

void DequeHandOff(benchmark::State& state, bool wakeEach) {
    EndlessSource source;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<media::MediaBuffer> queue;
    bool stop = false;
    uint64_t requests = 0;
    std::thread producer([&] {
        std::unique_lock lock(mutex);
        while (!stop) {
            wake.wait(lock, [&] { return stop || requests > 0; });
            requests = 0;
            while (!stop && queue.size() < kDequeDepth) {
                lock.unlock();
                media::MediaBuffer b = source.GetMediaData();
                lock.lock();
                queue.push_back(std::move(b));
            }
        }
    });
    {
        std::lock_guard lock(mutex);
        ++requests;
    }
    wake.notify_one();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TimedPulls(state, source, 0, [&] {
        std::unique_lock lock(mutex);
        media::MediaBuffer b;
        if (!queue.empty()) {
            b = std::move(queue.front());
            queue.pop_front();
        }
        const bool refill = wakeEach || queue.size() < kDequeLowWater;
        if (refill)
            ++requests;
        lock.unlock();
        if (refill)
            wake.notify_one();
        return b;
    });
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    wake.notify_one();
    producer.join();
}

void BM_MutexDequeHandOff(benchmark::State& state) {
    DequeHandOff(state, false);
}

void BM_MutexDequeHandOffWakeEach(benchmark::State& state) {
    DequeHandOff(state, true);
}

}  // namespace

BENCHMARK(BM_BufferPreloaderOwnThread)->Name("BufferPreloaderOwnThread")->Arg(0);
BENCHMARK(BM_BufferPreloaderSharedWorker)->Name("BufferPreloaderSharedWorker")->Arg(0);
BENCHMARK(BM_MutexDequeHandOff)->Name("MutexDequeHandOff")->Arg(0);
BENCHMARK(BM_MutexDequeHandOffWakeEach)->Name("MutexDequeHandOffWakeEach")->Arg(0);
BENCHMARK(BM_BufferPreloaderOwnThread)->Name("BufferPreloaderOwnThreadPaced")->Arg(1)->Iterations(200000);
BENCHMARK(BM_BufferPreloaderSharedWorker)->Name("BufferPreloaderSharedWorkerPaced")->Arg(1)->Iterations(200000);
BENCHMARK(BM_MutexDequeHandOff)->Name("MutexDequeHandOffPaced")->Arg(1)->Iterations(200000);
BENCHMARK(BM_MutexDequeHandOffWakeEach)->Name("MutexDequeHandOffWakeEachPaced")->Arg(1)->Iterations(200000);
