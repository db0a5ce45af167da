// The ICY metadata splitter of the internet audio receiver over a 128 kbit/s stream with a
// metadata block every 16000 audio bytes (one a second, each with a title), fed in network-packet
// (1400-byte) and 16 KiB chunks, the media callback taking every audio piece; against memcpy of
// the same bytes in the same chunks. Bytes per second compare directly. The splitter itself
// copies no audio, so IcySplitter (the callback only counts) shows its own cost and
// IcySplitterCopying (the callback copies each piece on, as a receiver's consumer does) the cost
// next to a copy of the stream.
//
// Names: IcySplitter/<chunk>, IcySplitterCopying/<chunk>, Memcpy/<chunk>.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "recdevs/icy-metadata-splitter.h"

namespace {

constexpr int32_t kInterval = 16000;
constexpr int kSeconds = 64;

const std::string& Stream() {
    static const std::string stream = [] {
        std::string s;
        for (int i = 0; i < kSeconds; ++i) {
            std::string audio(kInterval, '\0');
            for (size_t k = 0; k < audio.size(); ++k)
                audio[k] = static_cast<char>((k * 31 + static_cast<size_t>(i)) & 0xFF);
            std::string block(48, '\0');
            const std::string title = "StreamTitle='Artist - Title " + std::to_string(i) + "';";
            block.replace(0, title.size(), title);
            s += audio + static_cast<char>(block.size() / 16) + block;
        }
        return s;
    }();
    return stream;
}

void Split(benchmark::State& state, bool copying) {
    const std::string& stream = Stream();
    const auto chunk = static_cast<size_t>(state.range(0));
    media::IcyMetadataSplitter splitter;
    size_t audioBytes = 0;
    size_t blocks = 0;
    std::vector<uint8_t> sink(chunk);
    const media::ByteSpanCallback onMedia = [&](const uint8_t* data, size_t size) {
        if (copying) {
            std::memcpy(sink.data(), data, size);
            benchmark::ClobberMemory();
        } else {
            benchmark::DoNotOptimize(data);
        }
        audioBytes += size;
    };
    const media::ByteSpanCallback onMeta = [&](const uint8_t*, size_t) { ++blocks; };
    for (auto _ : state) {
        splitter.Prepare(kInterval);
        const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
        for (size_t at = 0; at < stream.size(); at += chunk)
            splitter.Feed(data + at, std::min(chunk, stream.size() - at), onMedia, onMeta);
    }
    benchmark::DoNotOptimize(audioBytes);
    if (blocks != static_cast<size_t>(kSeconds) * state.iterations())
        state.SkipWithError("metadata blocks lost");
    state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}

void IcySplitter(benchmark::State& state) { Split(state, false); }
void IcySplitterCopying(benchmark::State& state) { Split(state, true); }

void Memcpy(benchmark::State& state) {
    const std::string& stream = Stream();
    const auto chunk = static_cast<size_t>(state.range(0));
    std::vector<char> sink(chunk);
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += chunk) {
            std::memcpy(sink.data(), stream.data() + at, std::min(chunk, stream.size() - at));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}

}  // namespace

BENCHMARK(IcySplitter)->Arg(1400)->Arg(16384);
BENCHMARK(IcySplitterCopying)->Arg(1400)->Arg(16384);
BENCHMARK(Memcpy)->Arg(1400)->Arg(16384);
