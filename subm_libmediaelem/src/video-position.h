#pragma once

// Stream positions of video: a signed count of frames and the frame period in seconds as a
// ratio (1/25 for 25 frames per second; a zero term = invalid). Exact conversions and rounding
// follow the audio positions (audio-position.h).

#include <cstdint>

#include "audio-position.h"
#include "ratio/NaturalRatio.h"

namespace media {

// A count of video frames.
struct FrameCounter {
    int64_t value = 0;

    constexpr FrameCounter() = default;
    constexpr FrameCounter(int64_t v) : value(v) {}
    constexpr operator int64_t() const { return value; }
};

class VideoPosition : public impl::PositionArithmetic<VideoPosition, AudioPosition> {
public:
    constexpr VideoPosition() = default;
    constexpr explicit VideoPosition(ratio::NaturalRatio32 period) : _period(period) {}
    constexpr VideoPosition(FrameCounter count, ratio::NaturalRatio32 period)
        : PositionArithmetic(count.value), _period(period) {}
    constexpr VideoPosition(int64_t count, ratio::NaturalRatio32 period) : PositionArithmetic(count), _period(period) {}

    FrameCounter GetFrameCounter() const { return _count; }
    const ratio::NaturalRatio32& GetFramePeriod() const { return _period; }
    bool IsValid() const { return _period.numerator != 0 && _period.denominator != 0; }
    void SetInvalid() { _count = 0, _period = {}; }

    double GetSeconds() const;
    // The count, the conversions, Set, AddSeconds, SubtractSeconds and the arithmetic with
    // positions of either kind: impl::PositionArithmetic.

    using PositionArithmetic::operator+;
    using PositionArithmetic::operator-;
    VideoPosition operator+(FrameCounter n) const { return {_count + n.value, _period}; }
    VideoPosition operator-(FrameCounter n) const { return {_count - n.value, _period}; }

    bool operator==(const VideoPosition& other) const;
    bool operator<(const VideoPosition& other) const;
    bool operator>(const VideoPosition& other) const { return other < *this; }
    bool operator==(const AudioPosition& other) const { return other == *this; }
    bool operator<(const AudioPosition& other) const { return other > *this; }
    bool operator>(const AudioPosition& other) const { return other < *this; }

    // {"pos": count, "FP": [numerator, denominator]}
    void GetToJson(JSON::Value& value) const;
    // False when "FP" is missing or not two integers (the period then stays); never throws.
    bool SetFromJson(const JSON::Value& value);

private:
    template <class, class>
    friend class impl::PositionArithmetic;
    const ratio::NaturalRatio32& Unit() const { return _period; }
    static constexpr bool kCompoundMinusOtherRoundsUp = false;
    static constexpr bool kValueMinusSelfRoundsUp = true;

    ratio::NaturalRatio32 _period;
};

// a's count minus b's count; the periods are not consulted.
inline FrameCounter FramesBetween(const VideoPosition& a, const VideoPosition& b) {
    return a.GetCount() - b.GetCount();
}

}  // namespace media
