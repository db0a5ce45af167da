/*
 * Turns a double into decimal text in one caller buffer. float2ch takes off the sign and settles
 * zero itself, then Grisu2 writes bare digits plus a decimal exponent K, and Prettify rearranges
 * those digits in place and adds the terminator. DiyFp carries the arithmetic: the value and the
 * midpoints to its neighbours are scaled by one cached power of ten, and DigitGen stops at the
 * first digit string that falls between the scaled midpoints. The wide and string forms all go
 * through the byte form. The only shared data are constant tables, so calls on separate buffers do
 * not affect one another.
 */
#include "text/float_conv.h"

#include <cmath>
#include <cstring>

// Grisu2 digit generation followed by a fixed choice between plain and exponent layout.
// Digits come from integer arithmetic only; the text never depends on the locale.

namespace cmn {
namespace impl {

// Entry i pairs with kCachedPowers_E[i] and stands for F * 2^E, so both tables must keep the same
// order and length. Entry 44, for example, is 10^4: 0x9c40000000000000 * 2^-50.
const uint64_t kCachedPowers_F[kCachedPowersCount] = {
    0xfa8fd5a0081c0288, 0xbaaee17fa23ebf76, 0x8b16fb203055ac76, 0xcf42894a5dce35ea, 0x9a6bb0aa55653b2d,
    0xe61acf033d1a45df, 0xab70fe17c79ac6ca, 0xff77b1fcbebcdc4f, 0xbe5691ef416bd60c, 0x8dd01fad907ffc3c,
    0xd3515c2831559a83, 0x9d71ac8fada6c9b5, 0xea9c227723ee8bcb, 0xaecc49914078536d, 0x823c12795db6ce57,
    0xc21094364dfb5637, 0x9096ea6f3848984f, 0xd77485cb25823ac7, 0xa086cfcd97bf97f4, 0xef340a98172aace5,
    0xb23867fb2a35b28e, 0x84c8d4dfd2c63f3b, 0xc5dd44271ad3cdba, 0x936b9fcebb25c996, 0xdbac6c247d62a584,
    0xa3ab66580d5fdaf6, 0xf3e2f893dec3f126, 0xb5b5ada8aaff80b8, 0x87625f056c7c4a8b, 0xc9bcff6034c13053,
    0x964e858c91ba2655, 0xdff9772470297ebd, 0xa6dfbd9fb8e5b88f, 0xf8a95fcf88747d94, 0xb94470938fa89bcf,
    0x8a08f0f8bf0f156b, 0xcdb02555653131b6, 0x993fe2c6d07b7fac, 0xe45c10c42a2b3b06, 0xaa242499697392d3,
    0xfd87b5f28300ca0e, 0xbce5086492111aeb, 0x8cbccc096f5088cc, 0xd1b71758e219652c, 0x9c40000000000000,
    0xe8d4a51000000000, 0xad78ebc5ac620000, 0x813f3978f8940984, 0xc097ce7bc90715b3, 0x8f7e32ce7bea5c70,
    0xd5d238a4abe98068, 0x9f4f2726179a2245, 0xed63a231d4c4fb27, 0xb0de65388cc8ada8, 0x83c7088e1aab65db,
    0xc45d1df942711d9a, 0x924d692ca61be758, 0xda01ee641a708dea, 0xa26da3999aef774a, 0xf209787bb47d6b85,
    0xb454e4a179dd1877, 0x865b86925b9bc5c2, 0xc83553c5c8965d3d, 0x952ab45cfa97a0b3, 0xde469fbd99a05fe3,
    0xa59bc234db398c25, 0xf6c69a72a3989f5c, 0xb7dcbf5354e9bece, 0x88fcf317f22241e2, 0xcc20ce9bd35c78a5,
    0x98165af37b2153df, 0xe2a0b5dc971f303a, 0xa8d9d1535ce3b396, 0xfb9b7cd9a4a7443c, 0xbb764c4ca7a44410,
    0x8bab8eefb6409c1a, 0xd01fef10a657842c, 0x9b10a4e5e9913129, 0xe7109bfba19c0c9d, 0xac2820d9623bf429,
    0x80444b5e7aa7cf85, 0xbf21e44003acdd2d, 0x8e679c2f5e44ff8f, 0xd433179d9c8cb841, 0x9e19db92b4e31ba9,
    0xeb96bf6ebadf77d9, 0xaf87023b9bf0ee6b};

const int16_t kCachedPowers_E[kCachedPowersCount] = {
    -1220, -1193, -1166, -1140, -1113, -1087, -1060, -1034, -1007, -980, -954, -927, -901, -874, -847,
    -821,  -794,  -768,  -741,  -715,  -688,  -661,  -635,  -608,  -582, -555, -529, -502, -475, -449,
    -422,  -396,  -369,  -343,  -316,  -289,  -263,  -236,  -210,  -183, -157, -130, -103, -77,  -50,
    -24,   3,     30,    56,    83,    109,   136,   162,   189,   216,  242,  269,  295,  322,  348,
    375,   402,   428,   455,   481,   508,   534,   561,   588,   614,  641,  667,  694,  720,  747,
    774,   800,   827,   853,   880,   907,   933,   960,   986,   1013, 1039, 1066,
};

namespace {
// Indexed by a digit count of 0 to 9; 10^9 is the largest power of ten that fits 32 bits.
constexpr uint32_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
}

// A 64-bit significand with a binary exponent: value = f * 2^e.
struct DiyFp {
    uint64_t f = 0;
    int e = 0;

    static constexpr int kSignificandBits = 64;
    static constexpr int kDpSignificandBits = 52;
    // The extra 52 treats the significand as a whole number instead of a fraction: 1.0 becomes f =
    // 2^52, e = -52.
    static constexpr int kDpExponentBias = 0x3FF + kDpSignificandBits;
    static constexpr int kDpMinExponent = -kDpExponentBias;
    static constexpr uint64_t kDpExponentMask = 0x7FF0000000000000ull;
    static constexpr uint64_t kDpSignificandMask = 0x000FFFFFFFFFFFFFull;
    static constexpr uint64_t kDpHiddenBit = 0x0010000000000000ull;

    DiyFp() = default;
    DiyFp(uint64_t fp, int exp) : f(fp), e(exp) {}

    // The magnitude of a double (the sign bit is ignored).
    explicit DiyFp(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        const int biasedE = int((bits & kDpExponentMask) >> kDpSignificandBits);
        const uint64_t significand = bits & kDpSignificandMask;
        // Normal numbers get their implicit top bit back. Subnormals have none and share the
        // exponent of the smallest normal number, -1074, so 5e-324 is f = 1, e = -1074.
        if (biasedE != 0) {
            f = significand + kDpHiddenBit;
            e = biasedE - kDpExponentBias;
        } else {
            f = significand;
            e = kDpMinExponent + 1;
        }
    }

    // Both operands must have the same exponent and the left one must not be smaller; nothing is
    // aligned here and the unsigned difference would wrap.
    DiyFp operator-(const DiyFp& rhs) const { return DiyFp(f - rhs.f, e); }

    // Upper 64 bits of the 128-bit product, rounded by the next bit.
    DiyFp operator*(const DiyFp& rhs) const {
        // Dropping the low 64 bits is what adds 64 to the exponent. Rounding up cannot overflow h,
        // because the upper half of such a product is at most 2^64 - 2.
        const unsigned __int128 p = static_cast<unsigned __int128>(f) * rhs.f;
        uint64_t h = static_cast<uint64_t>(p >> 64);
        if (static_cast<uint64_t>(p) & (uint64_t(1) << 63))
            ++h;
        return DiyFp(h, e + rhs.e + 64);
    }

    DiyFp Normalize() const {
        // The count of leading zeros is undefined for 0, so f must not be zero; float2ch answers
        // zero before it gets here.
        const int s = __builtin_clzll(f);
        return DiyFp(f << s, e - s);
    }

    DiyFp NormalizeBoundary() const {
        DiyFp res = *this;
        // Expects a nonzero f below 2^54. The loop brings the top bit to position 53 and the fixed
        // shift of 10 then takes it to bit 63.
        while (!(res.f & (kDpHiddenBit << 1))) {
            res.f <<= 1;
            res.e--;
        }
        constexpr int shift = kSignificandBits - kDpSignificandBits - 2;
        res.f <<= shift;
        res.e -= shift;
        return res;
    }

    // The two neighbours' midpoints, both at the exponent of the normalised upper one.
    void NormalizedBoundaries(DiyFp* minus, DiyFp* plus) const {
        // Doubling f and lowering e by one makes room for the half step: 2f + 1 at e - 1 is f +
        // 1/2 at e.
        const DiyFp pl = DiyFp((f << 1) + 1, e - 1).NormalizeBoundary();
        // At a power of two the neighbour below is only half as far away, so its midpoint is a
        // quarter step down: 4f - 1 at e - 2.
        DiyFp mi = (f == kDpHiddenBit) ? DiyFp((f << 2) - 1, e - 2) : DiyFp((f << 1) - 1, e - 1);
        // Puts the lower midpoint on the upper one's exponent, so that the two can later be
        // subtracted directly.
        mi.f <<= mi.e - pl.e;
        mi.e = pl.e;
        *plus = pl;
        *minus = mi;
    }
};

namespace {

// The cached power c = 10^-K that brings a number of binary exponent e into the digit range.
DiyFp GetCachedPower(int e, int* K) {
    // Rounds up to the power needed, then to the table's steps of eight, which leaves the
    // product's exponent between -60 and -32. For 1.0, e is -63: dk is about 347.6, k becomes 348,
    // index 44 and K -4, so the value is multiplied by 10^4.
    const double dk = (-61 - e) * 0.30102999566398114 + 347;  // always positive
    int k = static_cast<int>(dk);
    if (dk - k > 0.0)
        k++;
    const unsigned index = static_cast<unsigned>((k >> 3) + 1);
    *K = -(-348 + static_cast<int>(index << 3));
    return DiyFp(kCachedPowers_F[index], kCachedPowers_E[index]);
}

// Moves the last digit down while that stays inside the interval and gets closer to the value.
void GrisuRound(char* buffer, int len, uint64_t delta, uint64_t rest, uint64_t tenKappa, uint64_t wpW) {
    // rest is how far the digits lie below the upper bound, and wpW how far the value does. With
    // delta 100, rest 10, tenKappa 30 and wpW 50, one step moves rest to 40; a second would give
    // 70, which is farther from 50, so the loop ends.
    while (rest < wpW && delta - rest >= tenKappa &&
           (rest + tenKappa < wpW || wpW - rest > rest + tenKappa - wpW)) {
        buffer[len - 1]--;
        rest += tenKappa;
    }
}

int CountDecimalDigit32(uint32_t n) {
    if (n < 10)
        return 1;
    if (n < 100)
        return 2;
    if (n < 1000)
        return 3;
    if (n < 10000)
        return 4;
    if (n < 100000)
        return 5;
    if (n < 1000000)
        return 6;
    if (n < 10000000)
        return 7;
    if (n < 100000000)
        return 8;
    if (n < 1000000000)
        return 9;
    return 10;
}

// Leading digit of p1 for a given digit count, and p1 reduced by it; constant divisors keep
// this off the hardware divider.
inline uint32_t TakeDigit(uint32_t& p1, int kappa) {
    uint32_t d = 0;
    switch (kappa) {
        case 10:
            d = p1 / 1000000000;
            p1 %= 1000000000;
            break;
        case 9:
            d = p1 / 100000000;
            p1 %= 100000000;
            break;
        case 8:
            d = p1 / 10000000;
            p1 %= 10000000;
            break;
        case 7:
            d = p1 / 1000000;
            p1 %= 1000000;
            break;
        case 6:
            d = p1 / 100000;
            p1 %= 100000;
            break;
        case 5:
            d = p1 / 10000;
            p1 %= 10000;
            break;
        case 4:
            d = p1 / 1000;
            p1 %= 1000;
            break;
        case 3:
            d = p1 / 100;
            p1 %= 100;
            break;
        case 2:
            d = p1 / 10;
            p1 %= 10;
            break;
        default:
            d = p1;
            p1 = 0;
            break;
    }
    return d;
}

}  // namespace

// Digits of Mp (the narrowed upper boundary) until the rest fits inside delta; W is the value.
void DigitGen(const DiyFp& W, const DiyFp& Mp, uint64_t delta, char* buffer, int* len, int* K) {
    // The number 1 in Mp's fixed-point format. Mp.e must be negative, and at most -32 so that the
    // integer part p1 fits 32 bits.
    const DiyFp one(uint64_t(1) << -Mp.e, Mp.e);
    const DiyFp wpW = Mp - W;
    uint32_t p1 = static_cast<uint32_t>(Mp.f >> -one.e);
    uint64_t p2 = Mp.f & (one.f - 1);
    int kappa = CountDecimalDigit32(p1);
    *len = 0;

    while (kappa > 0) {
        const uint32_t d = TakeDigit(p1, kappa);
        // Skips zeros until the first nonzero digit; later zeros are significant and are kept.
        if (d || *len)
            buffer[(*len)++] = static_cast<char>('0' + d);
        kappa--;
        // What remains of Mp below the digits written so far. Once it is no more than delta, those
        // digits already lie inside the interval, and the kappa places left out go into K. For 1.0
        // the scaled integer part is 10000: the digit 1 is enough, kappa is 4 and K goes from -4
        // to 0.
        const uint64_t tmp = (static_cast<uint64_t>(p1) << -one.e) + p2;
        if (tmp <= delta) {
            *K += kappa;
            GrisuRound(buffer, *len, delta, tmp, static_cast<uint64_t>(kPow10[kappa]) << -one.e, wpW.f);
            return;
        }
    }

    for (;;) {
        // The integer part is used up, so each round shifts the next fractional digit above the
        // point. delta grows by the same factor to stay comparable. p2 is below 2^60, so the
        // product fits 64 bits.
        p2 *= 10;
        delta *= 10;
        const char d = static_cast<char>(p2 >> -one.e);
        if (d || *len)
            buffer[(*len)++] = static_cast<char>('0' + d);
        p2 &= one.f - 1;
        kappa--;
        if (p2 < delta) {
            *K += kappa;
            // The distance to the value is scaled by the table only up to eight fractional
            // positions; past that the digits stay as generated.
            const int index = -kappa;
            // A factor of 0 makes the distance zero, and GrisuRound's loop then ends before its
            // first step.
            GrisuRound(buffer, *len, delta, p2, one.f, wpW.f * (index < 9 ? kPow10[index] : 0));
            return;
        }
    }
}

namespace {

void Grisu2(double value, char* buffer, int* length, int* K) {
    const DiyFp v(value);
    DiyFp wM, wP;
    v.NormalizedBoundaries(&wM, &wP);
    // The power is chosen once, from the upper midpoint. The value normalises to the same
    // exponent, so all three products share one exponent, as the subtractions in DigitGen need.
    const DiyFp cMk = GetCachedPower(wP.e, K);
    const DiyFp W = v.Normalize() * cMk;
    DiyFp Wp = wP * cMk;
    DiyFp Wm = wM * cMk;
    // The products are rounded, so each bound moves inward by one unit; digits found between them
    // still read back as the same double.
    Wm.f++;
    Wp.f--;
    DigitGen(W, Wp, Wp.f - Wm.f, buffer, length, K);
}

// Writes no terminator and returns the end, where the caller puts it. There is room for three
// digits at most, which covers the exponents of a double; inner zeros stay, as in 105.
char* WriteExponent(int k, char* p) {
    if (k < 0) {
        *p++ = '-';
        k = -k;
    }
    if (k >= 100) {
        *p++ = static_cast<char>('0' + k / 100);
        k %= 100;
        *p++ = static_cast<char>('0' + k / 10);
        *p++ = static_cast<char>('0' + k % 10);
    } else if (k >= 10) {
        *p++ = static_cast<char>('0' + k / 10);
        *p++ = static_cast<char>('0' + k % 10);
    } else {
        *p++ = static_cast<char>('0' + k);
    }
    return p;
}

// buffer holds `length` digits with value digits * 10^k; returns the position of the NUL.
char* Prettify(char* buffer, int length, int k) {
    const int kk = length + k;  // 10^(kk-1) <= v < 10^kk
    // The digits end at the units place: "123" becomes "123.0". This is tested before the 16-place
    // limit, so a 17-digit whole number is also written out in full.
    if (k == 0) {
        buffer[length] = '.';
        buffer[length + 1] = '0';
        buffer[length + 2] = '\0';
        return &buffer[length + 2];
    }
    // Fills the missing places with zeros: "15" with k = 3 becomes "15000.0".
    if (k > 0 && kk <= 16) {
        for (int i = length; i < kk; i++)
            buffer[i] = '0';
        buffer[kk] = '.';
        buffer[kk + 1] = '0';
        buffer[kk + 2] = '\0';
        return &buffer[kk + 2];
    }
    // The point falls among the digits: "1234" with k = -2 has kk = 2 and becomes "12.34". The
    // ranges overlap, hence memmove.
    if (k < 0 && kk > 0) {
        std::memmove(&buffer[kk + 1], &buffer[kk], static_cast<size_t>(length - kk));
        buffer[kk] = '.';
        buffer[length + 1] = '\0';
        return &buffer[length + 1];
    }
    // Makes room for "0." and -kk zeros: "15" with k = -3 has kk = -1, offset 3, and becomes
    // "0.015".
    if (kk <= 0 && kk >= -5) {
        const int offset = 2 - kk;
        std::memmove(&buffer[offset], &buffer[0], static_cast<size_t>(length));
        buffer[0] = '0';
        buffer[1] = '.';
        for (int i = 2; i < offset; i++)
            buffer[i] = '0';
        buffer[length + offset] = '\0';
        return &buffer[length + offset];
    }
    // Exponent form: d[.ddd]e[-]x
    if (length == 1) {
        // A single digit takes no point: "5" with k = -324 becomes "5e-324".
        buffer[1] = 'e';
        char* end = WriteExponent(kk - 1, &buffer[2]);
        *end = '\0';
        return end;
    }
    // Opens a gap for the point after the first digit: "15" with k = 20 becomes "1.5e21".
    std::memmove(&buffer[2], &buffer[1], static_cast<size_t>(length - 1));
    buffer[1] = '.';
    buffer[length + 1] = 'e';
    char* end = WriteExponent(kk - 1, &buffer[length + 2]);
    *end = '\0';
    return end;
}

}  // namespace
}  // namespace impl

char* float2ch(double value, char* buf) {
    char* p = buf;
    // Tests the sign bit, not value < 0, so that negative zero keeps its minus.
    if (std::signbit(value)) {
        *p++ = '-';
        value = -value;
    }
    // Zero has to be answered here, since Normalize cannot take a zero significand. The four bytes
    // copied include the NUL.
    if (value == 0.0) {
        std::memcpy(p, "0.0", 4);
        return buf;
    }
    int length = 0;
    int K = 0;
    // The digits go straight after any minus sign and have no terminator until Prettify has run on
    // the same position.
    impl::Grisu2(value, p, &length, &K);
    impl::Prettify(p, length, K);
    return buf;
}

wchar_t* float2ch(double value, wchar_t* buf) {
    buf[0] = L'\0';
    char narrow[256];
    float2ch(value, narrow);
    size_t i = 0;
    // The byte form produces only ASCII, so widening each character is a complete conversion.
    for (; narrow[i] != '\0'; ++i)
        buf[i] = static_cast<wchar_t>(static_cast<unsigned char>(narrow[i]));
    buf[i] = L'\0';
    return buf;
}

std::string float2str(double value) {
    char buf[256];
    return std::string(float2ch(value, buf));
}

std::wstring float2wstr(double value) {
    wchar_t buf[256];
    return std::wstring(float2ch(value, buf));
}

}  // namespace cmn
