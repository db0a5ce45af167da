#pragma once

// Stream positions of audio: a signed count of sample frames at a sample rate (rate 0 = invalid).
// Positions convert exactly between rates with integer arithmetic; each operation's rounding
// direction is part of its contract (conversions to milliseconds and microseconds round up,
// conversions from them and between rates round down, the compound minus rounds its operand up).

#include <cstdint>

#include "position-arithmetic.h"
#include "ratio/NaturalRatio.h"

namespace JSON {
class Value;
}

namespace media {

class VideoPosition;

// A count of audio sample frames (one sample of every channel).
struct SampleCounter {
    int64_t value = 0;

    constexpr SampleCounter() = default;
    constexpr SampleCounter(int64_t v) : value(v) {}
    constexpr operator int64_t() const { return value; }
};

class AudioPosition : public impl::PositionArithmetic<AudioPosition, VideoPosition> {
public:
    constexpr AudioPosition() = default;
    constexpr AudioPosition(SampleCounter count, uint32_t rate) : PositionArithmetic(count.value), _rate(rate) {}
    constexpr AudioPosition(int64_t count, uint32_t rate) : PositionArithmetic(count), _rate(rate) {}

    SampleCounter GetSampleCounter() const { return _count; }
    uint32_t GetSampleRate() const { return _rate; }
    bool IsValid() const { return _rate != 0; }
    void SetInvalid() { _count = 0, _rate = 0; }

    double GetSeconds() const;
    // The count, the conversions, Set, AddSeconds, SubtractSeconds and the arithmetic with
    // positions of either kind: impl::PositionArithmetic.

    static AudioPosition FromSeconds(uint32_t rate, double seconds);
    // {0, 0} for rate 0, {0, rate} on overflow.
    static AudioPosition FromMillisecs(uint32_t rate, int64_t milliseconds);
    static AudioPosition FromMicrosecs(uint32_t rate, int64_t microseconds);

    using PositionArithmetic::operator+;
    using PositionArithmetic::operator-;
    AudioPosition operator+(SampleCounter n) const { return {_count + n.value, _rate}; }
    AudioPosition operator-(SampleCounter n) const { return {_count - n.value, _rate}; }

    // Two invalid positions are equal; < and > are false when either is invalid. Exact across
    // rates, except < and > against a video position, which compare seconds as doubles.
    bool operator==(const AudioPosition& other) const;
    bool operator<(const AudioPosition& other) const;
    bool operator>(const AudioPosition& other) const { return other < *this; }
    bool operator==(const VideoPosition& other) const;
    bool operator<(const VideoPosition& other) const;
    bool operator>(const VideoPosition& other) const;

    // {"pos": count, "Fs": rate}
    void GetToJson(JSON::Value& value) const;
    // False when "Fs" is missing, malformed or 0; never throws.
    bool SetFromJson(const JSON::Value& value);

private:
    template <class, class>
    friend class impl::PositionArithmetic;
    ratio::NaturalRatio32 Unit() const { return {1, _rate}; }
    static constexpr bool kCompoundMinusOtherRoundsUp = true;
    static constexpr bool kValueMinusSelfRoundsUp = false;

    uint32_t _rate = 0;
};

}  // namespace media
