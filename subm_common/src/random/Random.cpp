/*
 * Supplies two separate things: repeatable or clock-seeded 64-bit pseudo-random numbers, and
 * 16-byte identifiers with their hashes and text forms. BasicGenerator64 steps eight small states
 * and packs their bytes; Generator64 hides the order of that stream behind a table it refills one
 * slot per call. Identifiers take nothing from either generator: UUIDdata combines clock readings,
 * a process-wide counter and kernel random bits. The generators hold plain unguarded state, so one
 * shared between threads needs outside locking, while the two globals behind the identifiers are
 * atomic.
 */
#include "random/Random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "text/int_conv.h"
#include "time/TimeVal.h"
#include "time/hrt.h"

namespace Random {

// Only the low 14 bits reach an identifier, so the counter part repeats after 16384 calls; the
// time and random bytes must tell those apart.
std::atomic<uint64_t> uuidgen_counter{0};
// 0 means not fetched yet. Threads that see 0 together each fetch and store the frequency, without
// a lock.
std::atomic<uint64_t> perfCountFreq{0};

namespace {

// Each modulus is prime and exceeds its multiplier, so a state in 1..modulus-1 stays in that range
// and never reaches 0. Every product stays below 2^30 and so fits 32 bits.
constexpr uint32_t kMul[8] = {13297, 23563, 14303, 3301, 19661, 7027, 23339, 16057};
constexpr uint32_t kMod[8] = {32713, 32717, 32719, 32749, 32713, 32717, 32719, 32749};

constexpr uint32_t kShuffleMul = 17509;
constexpr uint32_t kShuffleMod = 32719;

// Fills buf from the kernel's random source. Identifiers must not be guessable, so there is
// no weaker fall-back: a system without any random source throws.
void FillFromOs(void* buf, size_t size) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < size) {
        // The call may deliver fewer bytes than asked, so got advances and the loop requests the
        // rest.
        const ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero count or an error other than an interruption ends this loop; bytes already
        // received stay, and the device supplies only the remainder.
        break;
    }
    if (got == size) {
        return;
    }
    // Kernels without the system call: the device gives the same source.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "no operating-system random source");
    }
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // errno is saved before close can change it. End of file sets no errno, so EIO is
            // reported for it.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "reading /dev/urandom failed");
        }
    }
    ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// BasicGenerator64

BasicGenerator64::BasicGenerator64(bool randomise) {
    if (randomise) {
        InitRandomized();
    } else {
        InitDefinite();
    }
}

void BasicGenerator64::InitDefinite() {
    // 1 is the smallest usable state; a 0 would stay 0 under multiplication.
    for (uint32_t& x : x_)
        x = 1;
    p_ = 0;
}

void BasicGenerator64::InitRandomized() {
    FileTimeVal now;
    os::GetSystemTime(now);
    const uint64_t t = uint64_t(now.value);
    const uint64_t c = hrt::GetClock();
    p_ = uint32_t(uint32_t(c) + (c >> 32));
    // Each byte of the mixed clock readings seeds one state, so equal readings give equal
    // sequences.
    const uint64_t g = (t + c) ^ 0xF0F0F0F0DEADBEEFull;
    for (int k = 0; k < 8; ++k) {
        const uint32_t byte = uint32_t(g >> (8 * k)) & 0xFF;
        x_[k] = byte == 0 ? 1 : byte;
    }
}

uint64_t BasicGenerator64::Generate() {
    p_ = p_ * 22695477u + 1u;
    // The top three bits of p_ choose the byte offset. After InitDefinite() p_ becomes 1, so the
    // first offset is 0.
    const uint32_t o = p_ >> 29;
    uint64_t result = 0;
    for (uint32_t k = 0; k < 8; ++k) {
        x_[k] = (x_[k] * kMul[k]) % kMod[k];
        // Scales a state in 1..modulus-1 to a byte in 0..255. After InitDefinite() the first x_[0]
        // is 13297, and 13296 * 256 / 32712 gives 104.
        const uint64_t v = ((x_[k] - 1) * 256u) / (kMod[k] - 1);
        // For a fixed o, (o + k) & 7 visits each of the eight byte positions once, so the OR never
        // overlaps.
        result |= v << (8 * ((o + k) & 7));
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Generator64

Generator64::Generator64(bool randomise) : basic_(randomise) {
    InitRandomTank();
}

void Generator64::InitDefinite() {
    basic_.InitDefinite();
    InitRandomTank();
}

void Generator64::InitRandomized() {
    basic_.InitRandomized();
    InitRandomTank();
}

// Takes 119 values from basic_, which must therefore be seeded first; both Init methods keep that
// order.
void Generator64::InitRandomTank() {
    s_ = 1;
    for (uint64_t& entry : table_)
        entry = basic_.Generate();
}

uint64_t Generator64::Generate() {
    s_ = (s_ * kShuffleMul) % kShuffleMod;
    // s_ stays in 1..32718, so i stays in 0..118. From s_ = 1 the first step gives 17509, and
    // 17508 * 119 / 32718 selects slot 63.
    const uint32_t i = ((s_ - 1) * uint32_t(kTableSize)) / (kShuffleMod - 1);
    const uint64_t out = table_[i];
    // Refilling the slot at once means that no table entry is handed out twice.
    table_[i] = basic_.Generate();
    return out;
}

// ---------------------------------------------------------------------------------------------
// UUIDdata

void UUIDdata::Generate() {
    const uint64_t c = uuidgen_counter.fetch_add(1);

    FileTimeVal now;
    os::GetSystemTime(now);
    const uint64_t T = uint64_t(now.value);
    uint64_t freq = perfCountFreq.load(std::memory_order_relaxed);
    if (freq == 0) {
        freq = hrt::GetClockFreq();
        perfCountFreq.store(freq, std::memory_order_relaxed);
    }
    uint64_t t = T;
    if (freq != 0) {
        // Whole seconds of the wall clock, the sub-second part from the finer monotonic clock.
        const uint64_t C = hrt::GetClock();
        // Ticks within the second become units of 1/10000000 s: 250000000 ticks at 1000000000 per
        // second give 2500000. The 128-bit product cannot overflow, whatever the frequency.
        const unsigned __int128 sub = (unsigned __int128)(C % freq) * 10000000u / freq;
        t = (T / 10000000u) * 10000000u + uint64_t(sub);
    }

    uint64_t r = 0;
    // Throws when no random source works; b is still untouched then, though the counter has
    // already advanced.
    FillFromOs(&r, sizeof(r));

    // Bytes 0-3, 4-5 and 6-7 each hold a slice of t, most significant byte first, with the lowest
    // 32 bits in front. The top four bits of t are dropped to make room for the fixed 4 in b[6].
    b[0] = uint8_t(t >> 24);
    b[1] = uint8_t(t >> 16);
    b[2] = uint8_t(t >> 8);
    b[3] = uint8_t(t);
    b[4] = uint8_t(t >> 40);
    b[5] = uint8_t(t >> 32);
    b[6] = uint8_t(0x40 | ((t >> 56) & 0x0F));
    b[7] = uint8_t(t >> 48);
    // The top two bits are fixed at binary 10, which leaves six bits here and eight in b[9] for
    // the counter.
    b[8] = uint8_t(0x80 | ((c >> 8) & 0x3F));
    b[9] = uint8_t(c);
    b[10] = uint8_t(r >> 40);
    b[11] = uint8_t(r >> 32);
    b[12] = uint8_t(r >> 24);
    b[13] = uint8_t(r >> 16);
    b[14] = uint8_t(r >> 8);
    b[15] = uint8_t(r);
}

bool UUIDdata::operator==(const UUIDdata& other) const {
    return std::memcmp(b, other.b, 16) == 0;
}

// Compares each half as a number whose last byte weighs most, so b[7] decides first and b[8] last.
// This differs from memcmp order, but two identifiers are equivalent here exactly when operator==
// holds.
bool UUIDdata::operator<(const UUIDdata& other) const {
    auto half = [](const uint8_t* p) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | p[i];
        return v;
    };
    const uint64_t a0 = half(b), b0 = half(other.b);
    if (a0 != b0) {
        return a0 < b0;
    }
    return half(b + 8) < half(other.b + 8);
}

uint8_t UUIDdata::GetHash8() const {
    uint32_t sum = 0;
    for (uint8_t v : b)
        sum += v;
    return uint8_t(sum);
}

// Sums of even and odd positions. odd can reach 2040, so it carries into the upper byte, and the
// total is cut to 16 bits.
uint16_t UUIDdata::GetHash16() const {
    uint32_t even = 0, odd = 0;
    for (int i = 0; i < 16; i += 2) {
        even += b[i];
        odd += b[i + 1];
    }
    return uint16_t(even * 256 + odd);
}

// Each column adds four bytes and can reach 1020, so it carries into the next higher column;
// carries out of the top are lost. Changing this changes every stored or compared hash.
uint32_t UUIDdata::GetHash32() const {
    uint32_t s[4] = {0, 0, 0, 0};
    for (int i = 0; i < 16; ++i)
        s[i % 4] += b[i];
    return (s[0] << 24) + (s[1] << 16) + (s[2] << 8) + s[3];
}

// word(0) folds bytes 0-3 with 8-11, and word(4) folds 4-7 with 12-15. Each wraps at 32 bits on
// its own, so no carry crosses between the halves.
uint64_t UUIDdata::GetHash64() const {
    auto word = [this](int first) {
        return (uint32_t(b[first] + b[first + 8]) << 24) + (uint32_t(b[first + 1] + b[first + 9]) << 16) +
               (uint32_t(b[first + 2] + b[first + 10]) << 8) + uint32_t(b[first + 3] + b[first + 11]);
    };
    return (uint64_t(word(0)) << 32) | word(4);
}

namespace {

constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";

wchar_t* PutHexByte(wchar_t* out, uint8_t v) {
    out[0] = kHexDigits[v >> 4];
    out[1] = kHexDigits[v & 0x0F];
    return out + 2;
}

int HexValue(wchar_t ch) {
    if (ch >= L'0' && ch <= L'9')
        return ch - L'0';
    if (ch >= L'A' && ch <= L'F')
        return ch - L'A' + 10;
    if (ch >= L'a' && ch <= L'f')
        return ch - L'a' + 10;
    return -1;
}

}  // namespace

// Digit groups of 8, 4, 4 and 16. The first three print their bytes in reverse, which ReadGUID
// undoes, so b[3] supplies the first two digits.
void UUIDdata::FormatGUID(wchar_t* buffer) const {
    wchar_t* out = buffer;
    for (int i = 3; i >= 0; --i)
        out = PutHexByte(out, b[i]);
    *out++ = L'-';
    out = PutHexByte(out, b[5]);
    out = PutHexByte(out, b[4]);
    *out++ = L'-';
    out = PutHexByte(out, b[7]);
    out = PutHexByte(out, b[6]);
    *out++ = L'-';
    for (int i = 8; i < 16; ++i)
        out = PutHexByte(out, b[i]);
    *out = L'\0';
}

// Group lengths are not enforced: any whole number of bytes may stand before a hyphen, and 32
// digits without hyphens are accepted too. On failure b keeps the bytes read so far, with zeros
// after them.
bool UUIDdata::ReadGUID(const wchar_t* text, const wchar_t** end) {
    std::memset(b, 0, sizeof(b));
    const wchar_t* pos = text;
    auto finish = [&](bool ok) {
        if (end != nullptr) {
            *end = pos;
        }
        return ok;
    };
    if (text == nullptr) {
        return finish(false);
    }
    if (*pos == L'\0' || *pos == L'-') {
        return finish(false);
    }

    int stored = 0;
    for (int group = 0;; ++group) {
        const int groupStart = stored;
        uint8_t bytes[16];
        int count = 0;
        bool failed = false;
        // A group runs to a hyphen, the end of the text, or until the 16 bytes are complete.
        while (stored + count < 16 && *pos != L'-' && *pos != L'\0') {
            const int hi = HexValue(pos[0]);
            // The second character is read only after a valid first digit, so reading never passes
            // the terminator.
            const int lo = hi < 0 ? -1 : HexValue(pos[1]);
            if (lo < 0) {
                // A digit cut off by the end of the text leaves the position at that end.
                if (hi >= 0 && pos[1] == L'\0') {
                    ++pos;
                }
                failed = true;
                break;
            }
            bytes[count++] = uint8_t(hi * 16 + lo);
            pos += 2;
        }

        // The first three groups are written most significant byte first; the last one (and a
        // first group that already holds all 16 bytes) in byte order.
        const bool reversed = group < 3 && !(group == 0 && count == 16);
        for (int i = 0; i < count; ++i)
            b[groupStart + i] = reversed ? bytes[count - 1 - i] : bytes[i];
        stored += count;

        if (failed) {
            return finish(false);
        }
        // Success comes as soon as 16 bytes are stored; text after them is not examined, and end
        // lets the caller check it.
        if (stored == 16) {
            return finish(true);
        }
        if (*pos == L'\0') {
            return finish(false);
        }
        // *pos is the hyphen that ends the group; a group must follow it.
        ++pos;
        if (*pos == L'-' || *pos == L'\0') {
            return finish(false);
        }
    }
}

std::wstring UUIDdata::MakeNewUuid(UUIDdata* id) {
    UUIDdata temp;
    UUIDdata& target = id != nullptr ? *id : temp;
    target.Generate();
    // 35 characters plus the terminating zero.
    wchar_t text[36];
    target.FormatGUID(text);
    return std::wstring(text);
}

std::wstring UUIDdata::MakeNewHash64(UUIDdata* id, uint64_t* hash) {
    UUIDdata temp;
    UUIDdata& target = id != nullptr ? *id : temp;
    target.Generate();
    const uint64_t h = target.GetHash64();
    if (hash != nullptr) {
        *hash = h;
    }
    // The hash's bytes as they lie in memory, least significant first.
    wchar_t text[2 * sizeof(h) + 1];
    // A hash of 0x0102030405060708 lies in memory as 08 07 ... 01 on a little-endian machine, so
    // the text does not read like the number.
    cmn::bytes2hex(&h, sizeof(h), text, sizeof(text) / sizeof(text[0]));
    return std::wstring(text);
}

std::wstring UUIDdata::MakeNewHash32(UUIDdata* id, uint32_t* hash) {
    UUIDdata temp;
    UUIDdata& target = id != nullptr ? *id : temp;
    target.Generate();
    const uint32_t h = target.GetHash32();
    if (hash != nullptr) {
        *hash = h;
    }
    wchar_t text[9];
    cmn::int2hex(h, text);
    return std::wstring(text);
}

}  // namespace Random
