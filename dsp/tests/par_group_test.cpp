#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "filters/biquad.h"
#include "smoothing/par_group_xp.h"
#include "smoothing/smoothed_value.h"

namespace par_group_test {

using Group = dsp::ParGroupXP<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool SameBits(const double* a, const double* b, size_t n) {
    return std::memcmp(a, b, n * sizeof(double)) == 0;
}

// One step of an operation script on a two-value group.
struct Op {
    enum Kind { Request, RequestNow, RequestOne, Advance } kind;
    double a = 0, b = 0;  // the values; RequestOne: index, value; Advance: frames
};

TEST(ParGroupXP, EdgeCasesOfTheHandOver) {
    const dsp::ExpPullFactor<double> pull(1.5, 48000);
    const uint32_t n = pull.GlideSteps();
    ASSERT_EQ(n, 2429u);
    const struct {
        const char* name;
        dsp::ExpPullFactor<double> pull;
        dsp::ParGroupInit mode;
        std::vector<Op> ops;
        std::optional<std::vector<double>> live;  // expected live values at the end
        uint32_t stepsLeft;
    } cases[] = {
        {"equal request starts nothing", pull, dsp::ParGroupInit::FromLive,
         {{Op::Request, 1, 2}, {Op::Advance, 1}}, std::vector<double>{1, 2}, 0},
        {"RequestValuesNow lands at once", pull, dsp::ParGroupInit::FromLive,
         {{Op::RequestNow, 5, -3}, {Op::Advance, 1}}, std::vector<double>{5, -3}, 0},
        {"nothing before the next frame", pull, dsp::ParGroupInit::FromLive,
         {{Op::RequestNow, 5, -3}}, std::vector<double>{1, 2}, 0},
        {"one step lands at the next frame", dsp::ExpPullFactor<double>(0.0, 48000), dsp::ParGroupInit::FromLive,
         {{Op::Request, 7, 8}, {Op::Advance, 1}}, std::vector<double>{7, 8}, 0},
        {"of two requests only the second", pull, dsp::ParGroupInit::FromLive,
         {{Op::Request, 7, 8}, {Op::Request, 9, 10}, {Op::Advance, double(n)}}, std::vector<double>{9, 10}, 0},
        {"a request is taken with its first step", pull, dsp::ParGroupInit::FromLive,
         {{Op::Request, 7, 8}, {Op::Advance, 1}}, std::nullopt, n - 1},
        {"a request during a glide restarts it", pull, dsp::ParGroupInit::FromLive,
         {{Op::Request, 7, 8}, {Op::Advance, 100}, {Op::Request, 9, 10}, {Op::Advance, 1}}, std::nullopt, n - 1},
        {"zeroed until the first request", pull, dsp::ParGroupInit::Zeroed,
         {{Op::Advance, 3}}, std::vector<double>{0, 0}, 0},
        {"zeroed, then the first request lands", pull, dsp::ParGroupInit::Zeroed,
         {{Op::Advance, 3}, {Op::Request, 1, 2}, {Op::Advance, double(n)}}, std::vector<double>{1, 2}, 0},
        {"RequestValues keeps a pending jump", pull, dsp::ParGroupInit::FromLive,
         {{Op::RequestNow, 5, 6}, {Op::Request, 7, 8}, {Op::Advance, 1}}, std::vector<double>{7, 8}, 0},
        {"a taken jump is not kept", pull, dsp::ParGroupInit::FromLive,
         {{Op::RequestNow, 5, 6}, {Op::Advance, 1}, {Op::Request, 7, 8}, {Op::Advance, 1}}, std::nullopt, n - 1},
        {"an equal RequestValuesNow sets no jump", pull, dsp::ParGroupInit::FromLive,
         {{Op::RequestNow, 1, 2}, {Op::Request, 7, 8}, {Op::Advance, 1}}, std::nullopt, n - 1},
        {"one value; an index past N is ignored", pull, dsp::ParGroupInit::FromLive,
         {{Op::RequestOne, 1, 4}, {Op::RequestOne, 2, 9}, {Op::Advance, double(n)}}, std::vector<double>{1, 4}, 0},
        {"one equal value starts nothing", pull, dsp::ParGroupInit::FromLive,
         {{Op::RequestOne, 0, 1}, {Op::Advance, 1}}, std::vector<double>{1, 2}, 0},
    };
    for (const auto& c : cases) {
        double live[2] = {1, 2};
        Group group(2, live, c.pull, c.mode);
        for (const Op& op : c.ops) {
            const double values[2] = {op.a, op.b};
            switch (op.kind) {
            case Op::Request: group.RequestValues(values); break;
            case Op::RequestNow: group.RequestValuesNow(values); break;
            case Op::RequestOne: group.RequestValue(uint32_t(op.a), op.b); break;
            case Op::Advance:
                for (double i = 0; i < op.a; ++i)
                    group.AdvanceOneSample();
                break;
            }
        }
        EXPECT_EQ(group.StepsLeft(), c.stepsLeft) << c.name;
        if (c.live) {
            EXPECT_EQ(live[0], (*c.live)[0]) << c.name;
            EXPECT_EQ(live[1], (*c.live)[1]) << c.name;
        }
    }
}

TEST(ParGroupXP, NaNAlwaysCountsAsAChange) {
    double live[1] = {kNaN};
    Group group(1, live, dsp::ExpPullFactor<double>(), dsp::ParGroupInit::FromLive);
    group.RequestValue(0, kNaN);
    group.AdvanceOneSample();
    group.RequestValue(0, 3.0);
    group.AdvanceOneSample();
    EXPECT_EQ(live[0], 3.0);
}

// The glide steps by the factor of the remaining distance and lands on the request bit for bit
// after exactly NumSteps frames (not before: rounded steps stall short of it): 982 for float,
// 2429 for double at 1.5 ms and 48 kHz.
template <class T>
void CheckExactLanding(double ms, uint32_t expectedSteps) {
    const dsp::ExpPullFactor<T> pull(ms, 48000);
    T live[3] = {T(0.1), T(-1.7), T(1e-3)};
    const T start[3] = {live[0], live[1], live[2]};
    const T request[3] = {T(0.3), T(2.9), T(-7e-4)};
    dsp::ParGroupXP<T> group(3, live, pull, dsp::ParGroupInit::FromLive);
    ASSERT_EQ(group.NumSteps(), expectedSteps);
    group.RequestValues(request);
    group.AdvanceOneSample();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(live[i], T(start[i] + (request[i] - start[i]) * pull.value));
    for (uint32_t f = 1; f + 1 < expectedSteps; ++f)
        group.AdvanceOneSample();
    EXPECT_EQ(group.StepsLeft(), 1u);
    EXPECT_NE(std::memcmp(live, request, sizeof live), 0);
    group.AdvanceOneSample();
    EXPECT_EQ(std::memcmp(live, request, sizeof live), 0);
    group.AdvanceOneSample();
    EXPECT_EQ(std::memcmp(live, request, sizeof live), 0);
}

TEST(ParGroupXP, LandsExactlyAfterItsSteps) {
    CheckExactLanding<float>(1.5, 982);
    CheckExactLanding<double>(1.5, 2429);
    CheckExactLanding<float>(5.0, 3273);
    CheckExactLanding<double>(5.0, 8097);
}

// Every step of a glide against the exact exponential approach s + (d - s)(1 - (1 - a)^k), worked
// out in long double: within a few rounding errors of T all the way (a step from the wrong power
// or run would be far off), and never past the destination.
template <class T>
void CheckGlideFollowsTheExponential(double ms) {
    const dsp::ExpPullFactor<T> pull(ms, 48000);
    T live[3] = {T(0.1), T(-1.7), T(1e-3)};
    const T start[3] = {live[0], live[1], live[2]};
    const T request[3] = {T(0.3), T(2.9), T(-7e-4)};
    dsp::ParGroupXP<T> group(3, live, pull, dsp::ParGroupInit::FromLive);
    group.RequestValues(request);
    const long double keep = 1.0L - (long double)pull.value;
    const long double eps = std::numeric_limits<T>::epsilon();
    int faults = 0;
    for (uint32_t k = 1; k < group.NumSteps(); ++k) {
        group.AdvanceOneSample();
        const long double left = std::pow(keep, (long double)k);
        for (int i = 0; i < 3; ++i) {
            const long double s = start[i], d = request[i];
            const long double ideal = d - (d - s) * left;
            const long double bound = 4 * eps * (std::fabs(s) + std::fabs(d - s));
            const bool past = (d - s) * ((long double)live[i] - d) > 0;
            if ((std::fabs((long double)live[i] - ideal) > bound || past) && ++faults <= 3)
                ADD_FAILURE() << "step " << k << " value " << i << ": " << double(live[i]) << " against "
                              << double(ideal);
        }
    }
    EXPECT_EQ(faults, 0) << ms << " ms";
}

TEST(ParGroupXP, GlideFollowsTheExponential) {
    CheckGlideFollowsTheExponential<float>(1.5);
    CheckGlideFollowsTheExponential<double>(1.5);
    CheckGlideFollowsTheExponential<float>(5.0);
    CheckGlideFollowsTheExponential<double>(5.0);
}

// The block form hands each frame the values the per-frame form computes it with and leaves the
// group where the per-frame form leaves it, bit for bit: blocks of every length across the runs
// of the glide, requests and jumps before a block, a restart mid-glide, a landing inside a block,
// and idle blocks, which report that nothing changes and leave the rows alone.
template <class T>
void CheckBlockFormMatchesFrames() {
    const dsp::ExpPullFactor<T> pull(0.3, 48000);
    T liveFrames[3] = {T(0.5), T(-2), T(40)};
    T liveBlocks[3] = {T(0.5), T(-2), T(40)};
    dsp::ParGroupXP<T> frames(3, liveFrames, pull, dsp::ParGroupInit::FromLive);
    dsp::ParGroupXP<T> blocks(3, liveBlocks, pull, dsp::ParGroupInit::FromLive);
    enum Before { Nothing, Glide, Jump };
    const struct {
        uint32_t frames;
        Before before;
    } script[] = {{4, Nothing}, {1, Glide}, {1, Nothing}, {5, Nothing}, {16, Nothing}, {17, Nothing},
                  {40, Nothing}, {3, Glide}, {100, Nothing}, {7, Jump}, {9, Glide}, {2000, Nothing},
                  {10, Nothing}, {600, Glide}, {1, Nothing}};
    const T sentinel = std::numeric_limits<T>::quiet_NaN();
    std::vector<T> rows;
    for (size_t n = 0; n < std::size(script); ++n) {
        const T values[3] = {T(n) * T(0.37) - T(1), T(n * n) * T(1.5), -T(n)};
        if (script[n].before == Glide) {
            frames.RequestValues(values);
            blocks.RequestValues(values);
        } else if (script[n].before == Jump) {
            frames.RequestValuesNow(values);
            blocks.RequestValuesNow(values);
        }
        rows.assign(size_t(script[n].frames) * 3, sentinel);
        const bool changes = blocks.AdvanceBlock(script[n].frames, rows.data());
        bool changed = false, same = true;
        for (uint32_t f = 0; f < script[n].frames; ++f) {
            const T* expected = changes ? rows.data() + size_t(f) * 3 : liveBlocks;
            same = same && std::memcmp(expected, liveFrames, sizeof liveFrames) == 0;
            T before[3];
            std::memcpy(before, liveFrames, sizeof before);
            frames.AdvanceOneSample();
            changed = changed || std::memcmp(before, liveFrames, sizeof before) != 0;
        }
        EXPECT_TRUE(same) << "block " << n;
        EXPECT_EQ(std::memcmp(liveBlocks, liveFrames, sizeof liveFrames), 0) << "block " << n;
        EXPECT_EQ(blocks.StepsLeft(), frames.StepsLeft()) << "block " << n;
        if (!changes) {
            EXPECT_FALSE(changed) << "block " << n;
            EXPECT_TRUE(std::isnan(rows[0])) << "block " << n << ": rows written";
        }
    }
    // The script ends idle after the last glide landed, and it did land.
    EXPECT_FALSE(blocks.AdvanceBlock(1, rows.data()));
}

TEST(ParGroupXP, BlockFormMatchesFrameByFrame) {
    CheckBlockFormMatchesFrames<float>();
    CheckBlockFormMatchesFrames<double>();
}

TEST(SmoothedValue, RampsAndLandsOnTheTarget) {
    dsp::SmoothedValue<float> v;
    v.Init(dsp::ExpPullFactor<float>(1.5, 48000), 1.0f);
    EXPECT_EQ(v.steps, 982u);
    v.Step();
    EXPECT_EQ(v.current, 1.0f);
    v.SetTarget(0.25f);
    v.Step();
    EXPECT_EQ(v.current, (0.25f - 1.0f) * v.factor + 1.0f);
    // Restarted mid-ramp: N more frames from here.
    v.SetTarget(0.5f);
    for (uint32_t i = 0; i + 1 < v.steps; ++i)
        v.Step();
    EXPECT_NE(v.current, 0.5f);
    EXPECT_EQ(v.remaining, 1u);
    v.Step();
    EXPECT_EQ(v.current, 0.5f);
    EXPECT_EQ(v.remaining, 0u);
}

// Coefficient set k (poles inside radius 0.95) and k itself as a sixth value, so that a set mixed
// from two requests shows.
void RequestSet(uint64_t k, double* out) {
    uint64_t s = k * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    auto next = [&s] {
        s ^= s >> 29;
        s *= 0xBF58476D1CE4E5B9ull;
        s ^= s >> 32;
        return double(s >> 11) / double(1ull << 53);
    };
    const double r = 0.1 + 0.85 * next(), theta = 3.14159265358979 * next();
    out[0] = r * r;                      // a2
    out[1] = next() * 2 - 1;             // b2
    out[2] = -2 * r * std::cos(theta);   // a1
    out[3] = next() * 2 - 1;             // b1
    out[4] = next() * 2 - 1;             // b0
    out[5] = double(k);
}

// Random stable requests from another thread during 10^6 frames: whenever the live values rest,
// they are one whole request; every frame they are a stable filter (a glide between stable sets
// stays stable, a torn set need not); and the last request lands.
TEST(ParGroupXP, RequestsFromAnotherThreadArriveWhole) {
    double live[6];
    RequestSet(0, live);
    Group group(6, live, dsp::ExpPullFactor<double>(0.05, 48000), dsp::ParGroupInit::FromLive);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> made{0};
    std::thread requester([&] {
        uint64_t k = 0, pause = 1;
        double set[6];
        while (!stop.load(std::memory_order_relaxed)) {
            RequestSet(++k, set);
            // Counted before it is made: the processing side may take it before this returns.
            made.store(k, std::memory_order_release);
            if (k % 4 == 0)
                group.RequestValuesNow(set);
            else
                group.RequestValues(set);
            pause = pause * 6364136223846793005ull + 1442695040888963407ull;
            // Bursts without a pause (copies overlap writes) between pauses that let glides rest.
            for (uint64_t i = (pause >> 63) != 0 ? 0 : (pause >> 56); i > 0; --i)
                std::this_thread::yield();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (made.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();

    dsp::_BiquadCoeffs<double> coeffs;
    dsp::_BiquadDenomRoots<double> roots;
    double expected[6];
    uint64_t rests = 0, unstable = 0, torn = 0;
    for (int frame = 0; frame < 1000000; ++frame) {
        group.AdvanceOneSample();
        std::memcpy(coeffs.Values(), live, 5 * sizeof(double));
        unstable += !coeffs.IsFilterStable(roots, 0.9999);
        if (group.StepsLeft() == 0) {
            ++rests;
            const double k = live[5];
            if (k != std::floor(k) || k < 0 || k > double(made.load(std::memory_order_acquire))) {
                ++torn;
                continue;
            }
            RequestSet(uint64_t(k), expected);
            torn += !SameBits(live, expected, 6);
        }
    }
    stop.store(true);
    requester.join();
    EXPECT_EQ(unstable, 0u);
    EXPECT_EQ(torn, 0u);
    EXPECT_GT(rests, 0u);
    for (uint32_t i = 0; i <= group.NumSteps(); ++i)
        group.AdvanceOneSample();
    RequestSet(made.load(), expected);
    EXPECT_TRUE(SameBits(live, expected, 6)) << "last request " << made.load() << ", live " << live[5];
}

}  // namespace par_group_test
