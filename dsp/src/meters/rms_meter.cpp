/*
 * Keeps for every channel a running sum of squares over a ring of its most recent samples, so a
 * push costs only the frames it brings, not the window length. PushData settles the format, splits
 * the frames into those that fill empty slots and those that replace the oldest, and lets
 * kRmsPushWorker update ring, write index and sums. StepChannel then turns a sum into a level and
 * moves the indicator towards it. While the window fills, the write index equals the frames held
 * times the channels, so index, frame count and sums must be reset together.
 */
#include "meters/rms_meter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "convert/sample_kernels.h"
#include "levels/level_helpers.h"

namespace dsp {
namespace {

constexpr std::uint32_t kMinWindowLength = 100;
constexpr std::uint64_t kMaxWindowMs = 60000;
constexpr double kInv2Pow19 = 1.9073486328125e-06;

// The 20.12 reading of dsp::GetSampleAs_20_12, typed so that the per-sample loop has no switch.
template <class T>
inline std::int32_t Rms2012(T v) {
    if constexpr (std::is_same_v<T, unsigned char>) {
        return kernels::LoadInt(v) * 4096;
    } else if constexpr (std::is_same_v<T, short>) {
        // The integer widths meet at one scale: -32768 * 16 and the lowest int >> 12 both give
        // -524288.
        return v * 16;
    } else if constexpr (std::is_same_v<T, Sample24>) {
        return kernels::LoadInt(v) >> 4;
    } else if constexpr (std::is_same_v<T, int>) {
        return v >> 12;
    } else {
        // Written so that it vectorises: std::max(-full, NaN) is -full, so the conversion never
        // meets NaN, and the select afterwards gives NaN its reading of 0.
        T c = std::max(T(-524288), v * T(524288));
        c = std::min(T(524288), c);
        return v == v ? static_cast<std::int32_t>(c) : 0;
    }
}

// Appends `frames` frames to ring[0 ...] (contiguous, frame-aligned) and adds their squares to
// the channel sums; with kEvict every slot first gives back the square of the value it held.
// Squares are exact 64-bit integers. Mono and stereo are one fused loop each, written so that
// they vectorise.
template <class T, bool kEvict>
inline void RmsAppendBody(const T* src, std::uint64_t frames, std::uint32_t channels, std::int32_t* ring,
                          std::int64_t* sums) {
    // A full-scale square is 2^38, so a 64-bit sum has room for any window shorter than 2^25
    // frames.
    if (channels == 1) {
        std::int64_t s = 0;
        for (std::uint64_t i = 0; i < frames; ++i) {
            const std::int64_t v = Rms2012(src[i]);
            if constexpr (kEvict) {
                // The old value has to be read before the slot is overwritten below, or its square
                // would stay in the sum for good.
                const std::int64_t o = ring[i];
                s -= o * o;
            }
            ring[i] = static_cast<std::int32_t>(v);
            s += v * v;
        }
        sums[0] += s;
    } else if (channels == 2) {
        std::int64_t s0 = 0, s1 = 0;
        for (std::uint64_t i = 0; i < frames; ++i) {
            const std::int64_t a = Rms2012(src[2 * i]), b = Rms2012(src[2 * i + 1]);
            if constexpr (kEvict) {
                const std::int64_t oa = ring[2 * i], ob = ring[2 * i + 1];
                s0 -= oa * oa;
                s1 -= ob * ob;
            }
            ring[2 * i] = static_cast<std::int32_t>(a);
            ring[2 * i + 1] = static_cast<std::int32_t>(b);
            s0 += a * a;
            s1 += b * b;
        }
        sums[0] += s0;
        sums[1] += s1;
    } else {
        for (std::uint64_t i = 0; i < frames; ++i) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                const std::uint64_t k = i * channels + c;
                const std::int64_t v = Rms2012(src[k]);
                if constexpr (kEvict) {
                    sums[c] -= std::int64_t{ring[k]} * ring[k];
                }
                ring[k] = static_cast<std::int32_t>(v);
                sums[c] += v * v;
            }
        }
    }
}

// 64-bit integer products vectorise only from AVX2 on (SSE2 is the target's baseline).
template <class T, bool kEvict>
__attribute__((target("avx2"))) void RmsAppendAvx2(const T* src, std::uint64_t frames, std::uint32_t channels,
                                                    std::int32_t* ring, std::int64_t* sums) {
    RmsAppendBody<T, kEvict>(src, frames, channels, ring, sums);
}

template <class T, bool kEvict>
void RmsAppendBase(const T* src, std::uint64_t frames, std::uint32_t channels, std::int32_t* ring,
                   std::int64_t* sums) {
    RmsAppendBody<T, kEvict>(src, frames, channels, ring, sums);
}

bool RmsHasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

template <class T, bool kEvict>
void RmsAppend(const T* src, std::uint64_t frames, std::uint32_t channels, std::int32_t* ring, std::int64_t* sums) {
    if (RmsHasAvx2()) {
        RmsAppendAvx2<T, kEvict>(src, frames, channels, ring, sums);
    } else {
        RmsAppendBase<T, kEvict>(src, frames, channels, ring, sums);
    }
}

struct RmsRing {
    std::int32_t* values;
    std::uint64_t size;  // values in the ring: channels x window length
    std::uint64_t* write;
    std::int64_t* sums;
    std::uint32_t channels;
};

// Adds `fresh` frames into the empty part of the window, then `replacing` frames over the oldest.
constexpr auto kRmsPushWorker = []<class T>(const T* src, std::uint64_t fresh, std::uint64_t replacing, RmsRing ring) {
    const std::uint32_t c = ring.channels;
    // The evict argument carries its choice in its type. src is captured by reference, so the
    // second run carries on where the first stopped.
    auto run = [&](std::uint64_t frames, auto evict) {
        while (frames > 0) {
            // Never 0, since the index returns to 0 as soon as it reaches the end. With 100 stereo
            // frames and the index at 180 there is room for 10 frames, so a push of 30 is written
            // as 10 and then 20.
            const std::uint64_t room = (ring.size - *ring.write) / c;
            const std::uint64_t n = std::min(frames, room);
            RmsAppend<T, decltype(evict)::value>(src, n, c, ring.values + *ring.write, ring.sums);
            src += n * c;
            frames -= n;
            *ring.write += n * c;
            if (*ring.write == ring.size) {
                *ring.write = 0;
            }
        }
    };
    // Empty slots first: their contents are uninitialised or left from before a reset and are not
    // in the sums, so they must not be subtracted.
    run(fresh, std::false_type{});
    run(replacing, std::true_type{});
};

}  // namespace

RMSmeter::RMSmeter(std::uint32_t windowMs) : _windowMs(windowMs == 0 ? 300 : windowMs) {}

RMSmeter::~RMSmeter() = default;

std::uint32_t RMSmeter::WindowLengthFor(std::uint32_t sampleRate) const {
    const std::uint64_t ms = std::min<std::uint64_t>(_windowMs, kMaxWindowMs);
    // For example 48000 Hz and 300 ms give 14400 frames, while 8000 Hz and 10 ms give 80 and are
    // raised to 100.
    const std::uint64_t length = std::uint64_t{sampleRate} * ms / 1000;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(length, kMinWindowLength));
}

void RMSmeter::UpdateStreamFormat(std::uint32_t channels, std::uint32_t windowLength) {
    channels = std::max<std::uint32_t>(channels, 1);
    windowLength = std::max(windowLength, kMinWindowLength);
    // PushData calls this each time, so an unchanged format must return before the resets below,
    // which would otherwise empty the window on every push.
    if (channels == _channels && windowLength == _length && _sums) {
        return;
    }
    _channels = channels;
    _length = windowLength;
    const std::uint64_t needed = std::uint64_t{channels} * windowLength;
    if (_capacity < needed) {
        // Left uninitialised: a slot is read only for eviction, after a push has written it. A
        // smaller format reuses the larger store, as the ring's length comes from _length and not
        // from _capacity.
        _store.reset(new std::int32_t[needed]);
        _capacity = needed;
    }
    _write = 0;
    if (_channelCapacity < channels) {
        _sums.reset(new std::int64_t[channels]);
        _levels.reset(new double[2 * std::size_t{channels}]);
        _channelCapacity = channels;
    }
    std::fill_n(_sums.get(), channels, 0);
    std::fill_n(_levels.get(), 2 * std::size_t{channels}, 0.0);
    _inWindow = 0;
}

void RMSmeter::Prepare(std::uint32_t channels, std::uint32_t sampleRate) {
    UpdateStreamFormat(channels, WindowLengthFor(sampleRate));
}

void RMSmeter::PushData(const void* frames, std::uint32_t count, std::uint32_t channels, std::uint32_t bitsPerSample,
                        bool isFloat, std::uint32_t sampleRate) {
    if (channels == 0) {
        return;
    }
    UpdateStreamFormat(channels, WindowLengthFor(sampleRate));
    const std::uint64_t length = _length;
    const int type = kernels::SampleTypeIndex(bitsPerSample, isFloat);
    // Only the last window's worth of frames can matter: 20000 frames into a window of 14400 skip
    // the first 5600.
    const std::uint64_t skip = count > length ? count - length : 0;
    const std::uint64_t adding = count - skip;
    if (adding == length) {
        // The block replaces the whole window: start it again from its last frames.
        std::fill_n(_sums.get(), channels, 0);
        _write = 0;
        _inWindow = 0;
    }
    // With 14000 of 14400 frames held and 1000 to add, 400 fill the window and 600 replace the
    // oldest.
    const std::uint64_t fresh = std::min<std::uint64_t>(adding, length - _inWindow);
    const RmsRing ring{_store.get(), length * channels, &_write, _sums.get(), channels};
    if (type >= 0 && frames != nullptr) {
        const std::size_t bytes = type == 0 ? 1 : type == 1 ? 2 : type == 2 ? 3 : type == 5 ? 8 : 4;
        const void* start = static_cast<const unsigned char*>(frames) + skip * channels * bytes;
        kernels::DispatchType<kRmsPushWorker>(type, false, start, fresh, adding - fresh, ring);
    } else if (adding > 0) {
        // A format outside the list reads as silence.
        auto zeros = [&](std::uint64_t n, bool evict) {
            // Zeros add nothing to the sums, so only the evicted squares are taken off; the window
            // still advances and the level falls.
            while (n > 0) {
                const std::uint64_t room = (ring.size - _write) / channels;
                const std::uint64_t m = std::min(n, room);
                for (std::uint64_t k = 0; k < m * channels; ++k) {
                    if (evict) {
                        _sums[k % channels] -= std::int64_t{_store[_write + k]} * _store[_write + k];
                    }
                    _store[_write + k] = 0;
                }
                n -= m;
                _write = (_write + m * channels) % ring.size;
            }
        };
        zeros(fresh, false);
        zeros(adding - fresh, true);
    }
    _inWindow = static_cast<std::uint32_t>(std::min<std::uint64_t>(_inWindow + adding, length));
    for (std::uint32_t c = 0; c < channels; ++c) {
        StepChannel(c);
    }
}

void RMSmeter::StepChannel(std::uint32_t channel) {
    double& rms = _levels[2 * channel];
    double& indicator = _levels[2 * channel + 1];
    // Divides by the frames held, not the window length, so a part-filled window is not read too
    // low. A steady value of 262144 gives a root of 262144 and a level of 0.5.
    rms = _inWindow == 0 ? 0.0 : std::sqrt(static_cast<double>(_sums[channel]) / _inWindow) * kInv2Pow19;
    // With a rise factor of 0.25, an indicator at 0.2 and an RMS of 0.6 the step is 0.1, to 0.3; a
    // factor of 1 jumps straight to the RMS.
    if (rms > indicator) {
        indicator += (rms - indicator) * _rise;
    } else if (rms < indicator) {
        indicator -= _fall * (indicator - rms);
    }
}

// The ring's old samples may stay: with _inWindow at 0 the next frames count as fresh and nothing
// is subtracted for them.
void RMSmeter::Clear() {
    _write = 0;
    _inWindow = 0;
    if (_sums) {
        std::fill_n(_sums.get(), _channels, 0);
        std::fill_n(_levels.get(), 2 * std::size_t{_channels}, 0.0);
    }
}

// Recomputes the RMS from unchanged sums but also takes one more indicator step, so extra calls
// speed up the rise and fall.
void RMSmeter::CalculateRMS(std::uint32_t channel) {
    if (_sums && channel < _channels) {
        StepChannel(channel);
    }
}

double RMSmeter::GetRealRMS(std::uint32_t channel) const {
    return _levels && channel < _channels ? _levels[2 * channel] : 0.0;
}

double RMSmeter::GetIndicator(std::uint32_t channel) const {
    return _levels && channel < _channels ? _levels[2 * channel + 1] : 0.0;
}

double RMSmeter::GetIndicatorDB(std::uint32_t channel) const {
    return ValueToDb(GetIndicator(channel));
}

void RMSmeter::SetIndicatorInertness(double rise, double fall) {
    // The negated comparison makes NaN become 1e-6 too. The lower limit keeps the indicator moving
    // and the upper one stops it overshooting the RMS.
    auto clamp = [](double v) { return !(v >= 1e-6) ? 1e-6 : v > 1.0 ? 1.0 : v; };
    _rise = clamp(rise);
    _fall = clamp(fall);
}

}  // namespace dsp
