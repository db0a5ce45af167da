#include "debuglog/RtLog.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rtlog {

namespace detail {
std::atomic<int32_t> g_level{2};
}  // namespace detail

namespace {

thread_local bool t_rtlogRealtime = false;

// Kernel thread ids are cached per thread; a forked child's thread gets a new one.
std::atomic<uint32_t> g_rtlogForkGeneration{0};
void RtlogOnForkChild() {
    g_rtlogForkGeneration.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] const int g_rtlogAtfork = pthread_atfork(nullptr, nullptr, &RtlogOnForkChild);

int64_t RtlogWallNs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Ends a text cut at the slot size with the marker, keeping whole UTF-8 sequences.
uint32_t RtlogMarkCut(char* text) noexcept {
    size_t keep = kTextBytes - 1 - kCutMarker.size();
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
        --keep;  // text[keep] would start the marker: do not split a sequence before it
    std::memcpy(text + keep, kCutMarker.data(), kCutMarker.size());
    const size_t length = keep + kCutMarker.size();
    text[length] = 0;
    return static_cast<uint32_t>(length);
}

// Appends one code point as UTF-8; false when it does not fit in `room`.
bool RtlogPutUtf8(char*& out, size_t room, uint32_t c) noexcept {
    if (c >= 0xD800 && (c < 0xE000 || c > 0x10FFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        if (room < 1)
            return false;
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        if (room < 2)
            return false;
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        if (room < 3)
            return false;
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        if (room < 4)
            return false;
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return true;
}

// Copies the leading ASCII characters of text[0, limit) as bytes, sixteen at a time where the
// target has SSE2; returns how many it copied.
size_t RtlogCopyAscii(char* out, const wchar_t* text, size_t limit) noexcept {
    size_t i = 0;
#if defined(__SSE2__) && __WCHAR_MAX__ > 0xFFFF
    // Four 32-bit characters per load; every one below 0x80 packs (with saturation, which then
    // changes nothing) into a byte.
    const __m128i high = _mm_set1_epi32(~0x7F);
    for (; i + 16 <= limit; i += 16) {
        const auto* in = reinterpret_cast<const __m128i*>(text + i);
        const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
        const __m128i c = _mm_loadu_si128(in + 2), d = _mm_loadu_si128(in + 3);
        const __m128i any = _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xFFFF)
            break;
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
#endif
    for (; i < limit && static_cast<uint32_t>(text[i]) < 0x80; ++i)
        out[i] = static_cast<char>(text[i]);
    return i;
}

}  // namespace

// A slot per cache line or lines: producers filling neighbouring slots do not share a line.
struct alignas(64) Ring::Slot {
    std::atomic<uint64_t> Sequence{0};
    Record Rec;
};

void Waker::Announce(bool everyProducer) noexcept {
    _word.store(everyProducer ? kEveryProducer : kQueueProducers, std::memory_order_relaxed);
    // Orders the announcement before the consumer's last look for work.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Waker::Sleep(uint32_t ms) noexcept {
    const uint32_t announced = _word.load(std::memory_order_relaxed);
    if (announced != kAwake) {
        timespec timeout{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        // Returns at once when a producer took the announcement back already; a signal or a
        // spurious return only ends the sleep early.
        (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_word), FUTEX_WAIT_PRIVATE, announced, &timeout,
                        nullptr, 0);
    }
    _word.store(kAwake, std::memory_order_relaxed);
}

void Waker::_WakeUp() noexcept {
    // Every consumer that shares the word wakes and looks for its own work.
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void Waker::WakeForRecord() noexcept {
    // Orders the published record before the look at the announcement.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (_word.load(std::memory_order_relaxed) != kEveryProducer)
        return;
    uint32_t expected = kEveryProducer;
    if (_word.compare_exchange_strong(expected, kAwake, std::memory_order_relaxed))
        _WakeUp();
}

void Waker::Wake() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (_word.load(std::memory_order_relaxed) != kAwake && _word.exchange(kAwake, std::memory_order_relaxed) != kAwake)
        _WakeUp();
}

Ring::Ring(size_t slots, Waker* consumer) : _consumer(consumer) {
    size_t n = 2;
    while (n < slots)
        n <<= 1;
    _slots = new Slot[n];
    _mask = n - 1;
    for (size_t i = 0; i < n; ++i)
        _slots[i].Sequence.store(i, std::memory_order_relaxed);
}

Ring::~Ring() {
    delete[] _slots;
}

// A bounded queue in the manner of Vyukov's: each slot's sequence says whose turn it is.
Ring::Slot* Ring::_Claim() noexcept {
    uint64_t pos = _enqueue.load(std::memory_order_relaxed);
    for (;;) {
        Slot* slot = &_slots[pos & _mask];
        const uint64_t seq = slot->Sequence.load(std::memory_order_acquire);
        const int64_t diff = static_cast<int64_t>(seq) - static_cast<int64_t>(pos);
        if (diff == 0) {
            // Sequentially consistent: a log's writer that goes to sleep checks the claims
            // after announcing it, and the producer checks the announcement after its claim.
            if (_enqueue.compare_exchange_weak(pos, pos + 1))
                return slot;
        } else if (diff < 0) {
            _dropped.fetch_add(1, std::memory_order_relaxed);
            return nullptr;  // full
        } else {
            pos = _enqueue.load(std::memory_order_relaxed);
        }
    }
}

void Ring::_Publish(Slot* slot) noexcept {
    // The claimed position is sequence + 0; one more hands the slot to the consumer.
    slot->Sequence.store(slot->Sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (_consumer != nullptr)
        _consumer->WakeForRecord();
}

bool Ring::Push(int32_t level, std::string_view utf8, int64_t timeNs) noexcept {
    Slot* slot = _Claim();
    if (slot == nullptr)
        return false;
    Record& rec = slot->Rec;
    rec.TimeNs = timeNs != 0 ? timeNs : RtlogWallNs();
    rec.Tag = 0;
    rec.ThreadId = CurrentThreadId();
    rec.Level = level;
    if (utf8.size() < kTextBytes) {
        std::memcpy(rec.Text, utf8.data(), utf8.size());
        rec.Text[utf8.size()] = 0;
        rec.Length = static_cast<uint32_t>(utf8.size());
    } else {
        std::memcpy(rec.Text, utf8.data(), kTextBytes - 1);
        rec.Length = RtlogMarkCut(rec.Text);
    }
    _Publish(slot);
    return true;
}

bool Ring::Push(int32_t level, std::wstring_view text, int64_t timeNs, uint64_t tag) noexcept {
    Slot* slot = _Claim();
    if (slot == nullptr)
        return false;
    Record& rec = slot->Rec;
    rec.TimeNs = timeNs != 0 ? timeNs : RtlogWallNs();
    rec.Tag = tag;
    rec.ThreadId = CurrentThreadId();
    rec.Level = level;
    bool complete = true;
    const size_t length = EncodeUtf8(text, rec.Text, kTextBytes - 1, complete);
    rec.Text[length] = 0;
    rec.Length = static_cast<uint32_t>(length);
    if (!complete)
        rec.Length = RtlogMarkCut(rec.Text);
    _Publish(slot);
    return true;
}

size_t EncodeUtf8(std::wstring_view text, char* out, size_t room, bool& complete) noexcept {
    char* const begin = out;
    char* const end = out + room;
    // Log texts are mostly ASCII: that part is copied byte for byte.
    const size_t ascii = RtlogCopyAscii(out, text.data(), std::min(text.size(), room));
    out += ascii;
    complete = true;
    for (size_t i = ascii; i < text.size(); ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        // Surrogate pairs arrive where the text came from UTF-16.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            const uint32_t low = static_cast<uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (!RtlogPutUtf8(out, static_cast<size_t>(end - out), c)) {
            complete = false;
            break;
        }
    }
    return static_cast<size_t>(out - begin);
}

bool Ring::PushFormat(int32_t level, const char* format, ...) noexcept {
    Slot* slot = _Claim();
    if (slot == nullptr)
        return false;
    Record& rec = slot->Rec;
    rec.TimeNs = RtlogWallNs();
    rec.Tag = 0;
    rec.ThreadId = CurrentThreadId();
    rec.Level = level;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(rec.Text, kTextBytes, format, args);
    va_end(args);
    if (n < 0) {
        rec.Text[0] = 0;
        rec.Length = 0;
    } else if (static_cast<size_t>(n) >= kTextBytes) {
        rec.Length = RtlogMarkCut(rec.Text);
    } else {
        rec.Length = static_cast<uint32_t>(n);
    }
    _Publish(slot);
    return true;
}

bool Ring::Pop(Record& out, uint64_t* position) noexcept {
    uint64_t pos = _dequeue.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
        slot = &_slots[pos & _mask];
        const uint64_t seq = slot->Sequence.load(std::memory_order_acquire);
        const int64_t diff = static_cast<int64_t>(seq) - static_cast<int64_t>(pos + 1);
        if (diff == 0) {
            if (_dequeue.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                break;
        } else if (diff < 0) {
            return false;  // empty, or the next record is still being written
        } else {
            pos = _dequeue.load(std::memory_order_relaxed);
        }
    }
    out.TimeNs = slot->Rec.TimeNs;
    out.ThreadId = slot->Rec.ThreadId;
    out.Level = slot->Rec.Level;
    out.Length = slot->Rec.Length;
    out.Tag = slot->Rec.Tag;
    std::memcpy(out.Text, slot->Rec.Text, slot->Rec.Length + 1);
    slot->Sequence.store(pos + _mask + 1, std::memory_order_release);
    if (position != nullptr)
        *position = pos;
    return true;
}

size_t Utf8Length(std::wstring_view text) noexcept {
    size_t n = 0;
    for (wchar_t wc : text) {
        const uint32_t c = static_cast<uint32_t>(wc);
        // A surrogate half counts 3: a lone one becomes U+FFFD; a pair (4 bytes) is overcounted.
        n += c < 0x80 ? 1 : c < 0x800 ? 2 : (c >= 0xD800 && c < 0xE000) ? 3 : c < 0x10000 ? 3 : 4;
    }
    return n;
}

Waker& ProcessRingConsumer() {
    // Never destroyed, as the ring.
    static Waker* const waker = new Waker();
    return *waker;
}

Ring& ProcessRing() {
    // Made on first use and never destroyed: real-time threads may still log during exit.
    static Ring* const ring = new Ring(kProcessRingSlots, &ProcessRingConsumer());
    return *ring;
}

void SetLevel(int32_t level) noexcept {
    detail::g_level.store(level, std::memory_order_relaxed);
}

int32_t GetLevel() noexcept {
    return detail::g_level.load(std::memory_order_relaxed);
}

void MarkThisThreadRealtime(bool realtime) noexcept {
    t_rtlogRealtime = realtime;
    if (realtime) {
        // The first use of the ring and of the thread id may allocate or make a system call:
        // both happen here rather than in the first record.
        (void)ProcessRing();
        (void)CurrentThreadId();
    }
}

bool IsRealtimeThread() noexcept {
    return t_rtlogRealtime;
}

uint32_t CurrentThreadId() noexcept {
    thread_local uint32_t generation = UINT32_MAX;
    thread_local uint32_t id = 0;
    const uint32_t now = g_rtlogForkGeneration.load(std::memory_order_relaxed);
    if (generation != now) {
        id = static_cast<uint32_t>(::syscall(SYS_gettid));
        generation = now;
    }
    return id;
}

}  // namespace rtlog
