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

class VideoPosition {
public:
    constexpr VideoPosition() = default;
    constexpr explicit VideoPosition(ratio::NaturalRatio32 period) : _period(period) {}
    constexpr VideoPosition(FrameCounter count, ratio::NaturalRatio32 period) : _count(count.value), _period(period) {}
    constexpr VideoPosition(int64_t count, ratio::NaturalRatio32 period) : _count(count), _period(period) {}

    int64_t GetCount() const { return _count; }
    FrameCounter GetFrameCounter() const { return _count; }
    const ratio::NaturalRatio32& GetFramePeriod() const { return _period; }
    bool IsValid() const { return _period.numerator != 0 && _period.denominator != 0; }
    void SetCount(int64_t count) { _count = count; }
    void SetInvalid() { _count = 0, _period = {}; }
    bool Quantify(uint32_t n);

    double GetSeconds() const;
    int64_t GetMillisecs() const;
    int64_t GetMicrosecs() const;
    bool SetSeconds(double seconds);
    bool SetMillisecs(int64_t milliseconds);
    bool SetMicrosecs(int64_t microseconds);
    bool Set(const VideoPosition& other);
    bool Set(const AudioPosition& other);
    VideoPosition& AddSeconds(double seconds);
    VideoPosition& SubtractSeconds(double seconds);

    VideoPosition& operator+=(const VideoPosition& other);
    VideoPosition& operator-=(const VideoPosition& other);
    VideoPosition& operator+=(const AudioPosition& other);
    VideoPosition& operator-=(const AudioPosition& other);
    // Invalid when either side is invalid, or when converting a video operand overflows.
    VideoPosition operator+(const VideoPosition& other) const;
    VideoPosition operator-(const VideoPosition& other) const;
    VideoPosition operator+(const AudioPosition& other) const;
    VideoPosition operator-(const AudioPosition& other) const;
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
    int64_t _count = 0;
    ratio::NaturalRatio32 _period;
};

// a's count minus b's count; the periods are not consulted.
inline FrameCounter FramesBetween(const VideoPosition& a, const VideoPosition& b) {
    return a.GetCount() - b.GetCount();
}

}  // namespace media
