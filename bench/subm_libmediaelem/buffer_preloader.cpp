// One pull of a buffer preloader whose queue is not empty, against a plain std::mutex and
// std::deque hand-off in the same shape: a producer thread keeps the deque topped up and is woken
// by the consumer after every take. Each pull is timed on its own; the counters p50_ns and p99_ns
// are the median and the 99th percentile of those times (the clock reads included on both lines).
// Pulled back to back, the consumer outruns the refill at times and waits on an empty queue; the
// Paced forms leave 2 microseconds between pulls (not timed), so that every pull finds the queue
// filled, as pulls at a device's pace do.
//
// Names: BufferPreloaderOwnThread, BufferPreloaderSharedWorker, MutexDequeHandOff, each also as
// <name>Paced.

#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "players/common/buffer-preloader.h"
#include "video-codec-type.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr int64_t kFrames = 1024;
constexpr size_t kDequeDepth = 64;

// Hands out one 1024-frame stereo float buffer, with the position moving on, on every pull.
class EndlessSource final : public media::IMediaSource {
public:
    EndlessSource() {
        auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, 2);
        _buffer.audio = media::AudioBuffer::Allocate(format, media::SampleCounter(kFrames));
    }
    media::MediaBuffer GetMediaData() override { return _buffer; }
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
};

void ReportPercentiles(benchmark::State& state, std::vector<int64_t>& times) {
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    state.counters["p50_ns"] = double(times[times.size() / 2]);
    state.counters["p99_ns"] = double(times[std::min(times.size() - 1, times.size() * 99 / 100)]);
}

template <class Pull>
void TimedPulls(benchmark::State& state, Pull&& pull) {
    const bool paced = state.range(0) != 0;
    std::vector<int64_t> times;
    times.reserve(1 << 20);
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        media::MediaBuffer b = pull();
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(b.audio.get());
        if (times.size() < times.capacity())
            times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count());
        if (paced) {
            state.PauseTiming();
            const auto until = end + std::chrono::microseconds(2);
            while (std::chrono::steady_clock::now() < until) {
            }
            state.ResumeTiming();
        }
    }
    ReportPercentiles(state, times);
}

void PreloaderPulls(benchmark::State& state, bool ownThread) {
    media::BufferPreloaderInfo info;
    // 64 buffers of 1024 frames, as deep as the hand-off's deque.
    info.AudioQueueThresholdSec = double(kDequeDepth * kFrames) / 48000.0;
    info.OwnThread = ownThread;
    auto preloader = media::CreateBufferPreloader(info);
    preloader->ConnectMediaSource(std::make_shared<EndlessSource>());
    preloader->GetMediaData();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TimedPulls(state, [&] { return preloader->GetMediaData(); });
}

void BM_BufferPreloaderOwnThread(benchmark::State& state) {
    PreloaderPulls(state, true);
}

void BM_BufferPreloaderSharedWorker(benchmark::State& state) {
    PreloaderPulls(state, false);
}

void BM_MutexDequeHandOff(benchmark::State& state) {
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
    TimedPulls(state, [&] {
        std::unique_lock lock(mutex);
        media::MediaBuffer b;
        if (!queue.empty()) {
            b = std::move(queue.front());
            queue.pop_front();
        }
        ++requests;
        lock.unlock();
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

}  // namespace

BENCHMARK(BM_BufferPreloaderOwnThread)->Name("BufferPreloaderOwnThread")->Arg(0);
BENCHMARK(BM_BufferPreloaderSharedWorker)->Name("BufferPreloaderSharedWorker")->Arg(0);
BENCHMARK(BM_MutexDequeHandOff)->Name("MutexDequeHandOff")->Arg(0);
BENCHMARK(BM_BufferPreloaderOwnThread)->Name("BufferPreloaderOwnThreadPaced")->Arg(1)->Iterations(200000);
BENCHMARK(BM_BufferPreloaderSharedWorker)->Name("BufferPreloaderSharedWorkerPaced")->Arg(1)->Iterations(200000);
BENCHMARK(BM_MutexDequeHandOff)->Name("MutexDequeHandOffPaced")->Arg(1)->Iterations(200000);
