// UTF-8 <-> wide conversion against glibc's iconv on the same input.
// Bytes per second are counted in UTF-8 bytes for both directions.

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "text/text_conv.h"

namespace {

// The values index the tables in Wide, Utf8 and SetLabel, so their order must agree with all
// three.
enum Input { kAscii, kCyrillic, kMixed };

// The texts are built on the first call and live until the program ends, so the returned reference
// stays valid. Whole phrases are appended until 65536 wide characters are reached, so a text may
// run slightly over but never ends inside a phrase.
const std::wstring& Wide(int which) {
    static const std::wstring texts[] = {
        [] {
            std::wstring s;
            while (s.size() < 64 * 1024) {
                s += L"2024/06/11 12:00:01.123 @ 0000ABCD @ Player::Start: element 42 started, gain -3.0 "
                     L"dB\r\n";
            }
            return s;
        }(),
        [] {
            std::wstring s;
            while (s.size() < 64 * 1024) {
                s += L"Съешь же ещё этих мягких французских булок, да выпей чаю. ";
            }
            return s;
        }(),
        [] {
            std::wstring s;
            while (s.size() < 64 * 1024) {
                // Mixes all UTF-8 lengths: ASCII with 1 byte, Cyrillic with 2, the dash and the
                // numero sign with 3, the emoji with 4.
                s += L"Трек 12: \"Ёлка\" (remix) \U0001F600 — 03:45, исполнитель: Band №5; ";
            }
            return s;
        }(),
    };
    return texts[which];
}

// Derived from the wide texts, so both directions convert the same content.
const std::string& Utf8(int which) {
    static const std::string texts[] = {text::UTF16_UTF8(Wide(kAscii)), text::UTF16_UTF8(Wide(kCyrillic)),
                                        text::UTF16_UTF8(Wide(kMixed))};
    return texts[which];
}

// Called after the timed loop, when the iteration count is final. The size comes from the UTF-8
// text even for wide input.
void SetLabel(benchmark::State& state) {
    static const char* names[] = {"ascii", "cyrillic", "mixed"};
    state.SetLabel(names[state.range(0)]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(Utf8(static_cast<int>(state.range(0))).size()));
}

void BM_Utf8ToWide_Ours(benchmark::State& state) {
    const std::string& in = Utf8(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::wstring w = text::UTF8_UTF16(in);
        benchmark::DoNotOptimize(w.data());
    }
    SetLabel(state);
}

void BM_WideToUtf8_Ours(benchmark::State& state) {
    const std::wstring& in = Wide(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string s = text::UTF16_UTF8(in);
        benchmark::DoNotOptimize(s.data());
    }
    SetLabel(state);
}

// iconv writes into a buffer allocated once outside the loop, which favours it slightly: our
// functions allocate their result string on every call.
void RunIconv(benchmark::State& state, const char* to, const char* from, const char* in, size_t in_size,
              size_t out_size) {
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure as -1 cast to the handle type, not as null.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    std::vector<char> out(out_size);
    for (auto _ : state) {
        // With null buffers, iconv returns the descriptor to its initial state, so every iteration
        // starts alike.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv advances these pointers and lowers the counts, so they are set again for each run.
        // The cast is needed for its signature; the input is not modified.
        char* ip = const_cast<char*>(in);
        size_t il = in_size;
        char* op = out.data();
        size_t ol = out.size();
        // -1 also covers an output buffer that is too small. The break still reaches iconv_close.
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
            state.SkipWithError("iconv failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    SetLabel(state);
}

void BM_Utf8ToWide_Iconv(benchmark::State& state) {
    const std::string& in = Utf8(static_cast<int>(state.range(0)));
    // A UTF-8 byte yields at most one wide character, so the input length plus one is enough.
    RunIconv(state, "WCHAR_T", "UTF-8", in.data(), in.size(), (in.size() + 1) * sizeof(wchar_t));
}

void BM_WideToUtf8_Iconv(benchmark::State& state) {
    const std::wstring& in = Wide(static_cast<int>(state.range(0)));
    // Sizes are in bytes. A code point takes at most 4 bytes in UTF-8, so four per wide character
    // suffice.
    RunIconv(state, "UTF-8", "WCHAR_T", reinterpret_cast<const char*>(in.data()), in.size() * sizeof(wchar_t),
             in.size() * 4 + 16);
}

}  // namespace

// DenseRange includes both ends, which gives one row per input kind.
BENCHMARK(BM_Utf8ToWide_Ours)->DenseRange(kAscii, kMixed);
BENCHMARK(BM_Utf8ToWide_Iconv)->DenseRange(kAscii, kMixed);
BENCHMARK(BM_WideToUtf8_Ours)->DenseRange(kAscii, kMixed);
BENCHMARK(BM_WideToUtf8_Iconv)->DenseRange(kAscii, kMixed);
