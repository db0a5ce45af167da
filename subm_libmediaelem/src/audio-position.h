#pragma once

// Stream positions of audio: a signed count of sample frames at a sample rate (rate 0 = invalid).
// Positions convert exactly between rates with integer arithmetic; each operation's rounding
// direction is part of its contract (conversions to milliseconds and microseconds round up,
// conversions from them and between rates round down, the compound minus rounds its operand up).

#include <cstdint>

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

class AudioPosition {
public:
    constexpr AudioPosition() = default;
    constexpr AudioPosition(SampleCounter count, uint32_t rate) : _count(count.value), _rate(rate) {}
    constexpr AudioPosition(int64_t count, uint32_t rate) : _count(count), _rate(rate) {}

    int64_t GetCount() const { return _count; }
    SampleCounter GetSampleCounter() const { return _count; }
    uint32_t GetSampleRate() const { return _rate; }
    bool IsValid() const { return _rate != 0; }
    // Keeps the rate.
    void SetCount(int64_t count) { _count = count; }
    void SetInvalid() { _count = 0, _rate = 0; }
    // Moves the count toward zero to a multiple of n; false (nothing changed) for n = 0.
    bool Quantify(uint32_t n);

    double GetSeconds() const;
    // Rounded up; 0 when invalid or on overflow.
    int64_t GetMillisecs() const;
    int64_t GetMicrosecs() const;
    // Truncated toward zero; false when invalid or when the count would not fit.
    bool SetSeconds(double seconds);
    // Rounded down; false (nothing changed) when invalid or on overflow.
    bool SetMillisecs(int64_t milliseconds);
    bool SetMicrosecs(int64_t microseconds);
    // Takes the other's time at this rate, rounded down; false (nothing changed) when either is
    // invalid or on overflow.
    bool Set(const AudioPosition& other);
    bool Set(const VideoPosition& other);
    AudioPosition& AddSeconds(double seconds);
    AudioPosition& SubtractSeconds(double seconds);

    static AudioPosition FromSeconds(uint32_t rate, double seconds);
    // {0, 0} for rate 0, {0, rate} on overflow.
    static AudioPosition FromMillisecs(uint32_t rate, int64_t milliseconds);
    static AudioPosition FromMicrosecs(uint32_t rate, int64_t microseconds);

    // Compound forms change nothing when either side is invalid; + rounds the converted operand
    // down and - rounds it up.
    AudioPosition& operator+=(const AudioPosition& other);
    AudioPosition& operator-=(const AudioPosition& other);
    AudioPosition& operator+=(const VideoPosition& other);
    AudioPosition& operator-=(const VideoPosition& other);
    // Value forms give the invalid position when either side is invalid and round the converted
    // operand down.
    AudioPosition operator+(const AudioPosition& other) const;
    AudioPosition operator-(const AudioPosition& other) const;
    AudioPosition operator+(const VideoPosition& other) const;
    AudioPosition operator-(const VideoPosition& other) const;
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
    int64_t _count = 0;
    uint32_t _rate = 0;
};

}  // namespace media
