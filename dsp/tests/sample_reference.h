#pragma once

// Scalar reference of the sample conversion rule and of the copies between buffer shapes, written
// straight from the rule with 64-bit integer and double arithmetic. It shares no code with the
// library's kernels, so the differential tests compare two independent implementations.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "convert/sample_types.h"

namespace dsp_test {

enum class Type { U8, S16, S24, S32, F32, F64 };
inline constexpr Type kAllTypes[] = {Type::U8, Type::S16, Type::S24, Type::S32, Type::F32, Type::F64};

struct TypeInfo {
    const char* name;
    std::uint32_t bits;
    bool isFloat;
    std::size_t bytes;
};

inline TypeInfo Info(Type t) {
    switch (t) {
        case Type::U8:
            return {"u8", 8, false, 1};
        case Type::S16:
            return {"s16", 16, false, 2};
        case Type::S24:
            return {"s24", 24, false, 3};
        case Type::S32:
            return {"s32", 32, false, 4};
        case Type::F32:
            return {"f32", 32, true, 4};
        case Type::F64:
            return {"f64", 64, true, 8};
    }
    return {};
}

// Integer sample bytes -> signed value.
inline std::int64_t RefReadInt(Type t, const unsigned char* p) {
    switch (t) {
        case Type::U8:
            return static_cast<std::int64_t>(p[0]) - 128;
        case Type::S16: {
            std::int64_t v = p[0] | (p[1] << 8);
            return v >= 32768 ? v - 65536 : v;
        }
        case Type::S24: {
            std::int64_t v = p[0] | (p[1] << 8) | (static_cast<std::int64_t>(p[2]) << 16);
            return v >= 8388608 ? v - 16777216 : v;
        }
        case Type::S32: {
            std::int64_t v = static_cast<std::int64_t>(p[0]) | (static_cast<std::int64_t>(p[1]) << 8) |
                             (static_cast<std::int64_t>(p[2]) << 16) |
                             (static_cast<std::int64_t>(p[3]) << 24);
            return v >= 2147483648LL ? v - 4294967296LL : v;
        }
        default:
            return 0;
    }
}

inline void RefWriteInt(Type t, std::int64_t v, unsigned char* p) {
    if (t == Type::U8) {
        v += 128;
    }
    const std::size_t n = Info(t).bytes;
    const auto u = static_cast<std::uint64_t>(v);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<unsigned char>(u >> (8 * i));
    }
}

inline double RefReadFloat(Type t, const unsigned char* p) {
    if (t == Type::F32) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

// Floor division of v by 2^k.
inline std::int64_t FloorShift(std::int64_t v, int k) {
    const std::int64_t d = std::int64_t{1} << k;
    std::int64_t q = v / d;
    if (v % d != 0 && v < 0) {
        --q;
    }
    return q;
}

// One sample of type s at src to type d at dst, by the rule.
inline void RefConvert(Type d, unsigned char* dst, Type s, const unsigned char* src) {
    const TypeInfo di = Info(d), si = Info(s);
    if (d == s) {
        std::memcpy(dst, src, di.bytes);
        return;
    }
    if (!si.isFloat && !di.isFloat) {
        const std::int64_t v = RefReadInt(s, src);
        const int shift = static_cast<int>(di.bits) - static_cast<int>(si.bits);
        RefWriteInt(d, shift >= 0 ? v * (std::int64_t{1} << shift) : FloorShift(v, -shift), dst);
        return;
    }
    if (!si.isFloat) {
        const double x =
            static_cast<double>(RefReadInt(s, src)) * std::ldexp(1.0, -static_cast<int>(si.bits - 1));
        if (d == Type::F64) {
            std::memcpy(dst, &x, 8);
        } else {
            const float f = static_cast<float>(x);
            std::memcpy(dst, &f, 4);
        }
        return;
    }
    const double x = RefReadFloat(s, src);
    if (di.isFloat) {
        if (d == Type::F64) {
            std::memcpy(dst, &x, 8);
        } else {
            const float f = static_cast<float>(x);
            std::memcpy(dst, &f, 4);
        }
        return;
    }
    const double scale = std::ldexp(1.0, static_cast<int>(di.bits - 1));
    const double hi = scale - 1.0, lo = -scale;
    const double v = x * scale;
    std::int64_t r;
    if (std::isnan(v)) {
        r = 0;  // NaN reads as the zero level
    } else if (v > hi) {
        r = static_cast<std::int64_t>(hi);
    } else if (v < lo) {
        r = static_cast<std::int64_t>(lo);
    } else {
        r = static_cast<std::int64_t>(std::trunc(v));
    }
    RefWriteInt(d, r, dst);
}

inline void RefWriteZero(Type t, unsigned char* dst) {
    std::memset(dst, t == Type::U8 ? 0x80 : 0x00, Info(t).bytes);
}

// One side of a shape copy: planar (plane stride = capacity) or interleaved (frame stride =
// channels), a window starting at frame offset.
struct Side {
    Type type;
    bool planar;
    std::uint64_t offset;
    std::uint64_t capacity;
    std::uint32_t channels;

    std::uint64_t Index(std::uint32_t k, std::uint64_t f) const {
        return planar ? k * capacity + f : f * channels + k;
    }
    std::size_t Bytes() const { return static_cast<std::size_t>(capacity * channels * Info(type).bytes); }
};

// Frames copied: the request clipped to the room of both windows. Destination channels that the
// source lacks get the zero level; the rest of the destination is not touched.
inline std::uint64_t RefShapeCopy(const Side& d, unsigned char* dst, const Side& s, const unsigned char* src,
                                  std::uint64_t frames) {
    if (d.channels == 0 || s.channels == 0 || d.offset >= d.capacity || s.offset >= s.capacity) {
        return 0;
    }
    std::uint64_t n = frames;
    n = std::min(n, d.capacity - d.offset);
    n = std::min(n, s.capacity - s.offset);
    const std::size_t db = Info(d.type).bytes, sb = Info(s.type).bytes;
    for (std::uint64_t f = 0; f < n; ++f) {
        for (std::uint32_t k = 0; k < d.channels; ++k) {
            unsigned char* out = dst + d.Index(k, d.offset + f) * db;
            if (k < s.channels) {
                RefConvert(d.type, out, s.type, src + s.Index(k, s.offset + f) * sb);
            } else {
                RefWriteZero(d.type, out);
            }
        }
    }
    return n;
}

// Random source samples: integers as random bytes, floating samples mostly within and around full
// scale, with the occasional extreme or special value.
inline void FillRandomSamples(Type t, unsigned char* p, std::size_t count, std::mt19937_64& rng) {
    const TypeInfo info = Info(t);
    if (!info.isFloat) {
        for (std::size_t i = 0; i < count * info.bytes; ++i) {
            p[i] = static_cast<unsigned char>(rng());
        }
        return;
    }
    static const double kSpecial[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      2.0,
                                      -2.0,
                                      1e10,
                                      -1e10,
                                      1e300,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      0.99999,
                                      -0.99999,
                                      1e-40};
    std::uniform_real_distribution<double> dist(-1.25, 1.25);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = rng() % 8 == 0 ? kSpecial[rng() % std::size(kSpecial)] : dist(rng);
        if (t == Type::F32) {
            const float f = static_cast<float>(x);
            std::memcpy(p + 4 * i, &f, 4);
        } else {
            std::memcpy(p + 8 * i, &x, 8);
        }
    }
}

}  // namespace dsp_test
