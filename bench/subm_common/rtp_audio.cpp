// RTP audio sample conversion against libswresample converting the same float samples to and
// from s32/s16 (it has no packed 24-bit format), and one whole audio cycle of the RTP audio
// manager (packets injected -> RecvAudio -> SendAudio) with its allocations per cycle.
// Names: <impl>/<conversion>/<frames>.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "json/ComponentInfo.h"
#include "network/NetManager.h"
#include "network/RtpAudioManager.h"
#include "network/RtpManager.h"
#include "network/RtpPacket.h"

namespace rtp_audio_bench {

// Raised by the replaced operator new below. It is constant-initialised, so allocations made
// during static initialisation already find it ready. Relaxed order is enough, because no other
// data depends on the count.
std::atomic<uint64_t> g_allocations{0};

// The peak of 0.8 stays inside the float full scale of -1 to 1, so the conversions do not run into
// clipping. Sample 120 is close to the first peak (120 * 0.0131 = 1.572 radians).
std::vector<float> Sine(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = 0.8f * std::sin(float(i) * 0.0131f);
    return v;
}

// Direction as seen from the integer side: ToPacket goes from float to integer, FromPacket back to
// float. Swr uses the same values without a packet.
enum class Dir { ToPacket, FromPacket };

// One channel at a time (two calls for a stereo packet) or all channels interleaved.
void Ours(benchmark::State& state, int type, Dir dir, bool perChannel) {
    const auto frames = uint32_t(state.range(0));
    auto packet = Network::AllocateAudioRtpPacket(type, frames);
    // Two channels of samples. The per-channel calls take the first half as channel 0 and the
    // second as channel 1; the interleaved call reads the same buffer as sample pairs.
    const std::vector<float> src = Sine(size_t(frames) * 2);
    std::vector<float> dst(size_t(frames) * 2);
    // Fills the packet beforehand, so the FromPacket rows have samples to read.
    Network::SetAudioPayload(src.data(), packet.get(), 0, 0);
    for (auto _ : state) {
        if (dir == Dir::ToPacket) {
            if (perChannel) {
                Network::SetAudioPayloadChan(*packet, src.data(), 0, 1);
                Network::SetAudioPayloadChan(*packet, src.data() + frames, 1, 1);
            } else {
                Network::SetAudioPayload(src.data(), packet.get(), 0, 0);
            }
            benchmark::DoNotOptimize(packet->GetDataPtr());
        } else {
            if (perChannel) {
                Network::GetAudioPayloadChan(*packet, dst.data(), 0, 1, 0, 0);
                Network::GetAudioPayloadChan(*packet, dst.data() + frames, 1, 1, 0, 0);
            } else {
                Network::GetAudioPayload(packet.get(), dst.data(), 0, 0);
            }
            benchmark::DoNotOptimize(dst.data());
        }
        // The pointer passed to DoNotOptimize counts as escaped, and this makes the compiler treat
        // the memory behind it as read, so the conversion cannot be dropped as unused.
        benchmark::ClobberMemory();
    }
    // An item is one sample of one channel: 192 frames give 384 items per iteration. Swr counts
    // the same way, so the rates compare directly.
    state.SetItemsProcessed(int64_t(state.iterations()) * frames * 2);
}

// Stereo float to an integer format and back; planar float for the one-channel-at-a-time rows.
void Swr(benchmark::State& state, AVSampleFormat intFmt, Dir dir, bool planarFloat) {
    const auto frames = int(state.range(0));
    const AVSampleFormat fltFmt = planarFloat ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    // Exactly one side is float; the direction decides which.
    const AVSampleFormat inFmt = dir == Dir::ToPacket ? fltFmt : intFmt;
    const AVSampleFormat outFmt = dir == Dir::ToPacket ? intFmt : fltFmt;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, 2);
    SwrContext* swr = nullptr;
    // Layout and rate are equal on both sides, so no resampling or mixing takes place and the
    // sample format conversion is what gets timed.
    if (swr_alloc_set_opts2(&swr, &layout, outFmt, 48000, &layout, inFmt, 48000, 0, nullptr) < 0 ||
        swr_init(swr) < 0) {
        state.SkipWithError("swr_init failed");
        return;
    }
    const std::vector<float> sine = Sine(size_t(frames) * 2);
    // Four bytes per sample fit float and s32, the widest formats used here; s16 needs half of
    // that. 64 bytes are added as spare room.
    std::vector<uint8_t> in(size_t(frames) * 2 * 4 + 64), out(size_t(frames) * 2 * 4 + 64);
    std::memcpy(in.data(), sine.data(), sine.size() * 4);
    // The second pointer matters for planar data, where channel 1 starts after all of channel 0:
    // 192 float frames put it at byte 768. Packed formats use the first pointer alone.
    const uint8_t* inPtrs[2] = {in.data(), in.data() + size_t(frames) * av_get_bytes_per_sample(inFmt)};
    uint8_t* outPtrs[2] = {out.data(), out.data() + size_t(frames) * av_get_bytes_per_sample(outFmt)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(swr_convert(swr, outPtrs, frames, inPtrs, frames));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames * 2);
    swr_free(&swr);
    av_channel_layout_uninit(&layout);
}

// One cycle of `streams` stereo 24-bit streams each way: the packets arrive (as the socket
// hands them over), the device reads them and sends its output.
void Cycle(benchmark::State& state) {
    const auto streams = size_t(state.range(0));
    constexpr uint32_t kFrames = 192;
    // Declared before the audio manager, which is built on it, and therefore destroyed after it.
    Network::NetManager reactor(L"bench", false, false);
    Network::RtpAudioManager audio(ComponentInfo{L"bench"}, reactor);
    Network::RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = kFrames;
    info.PosInBuf = 0;
    info.RecvChans.resize(streams);
    info.SendChans.resize(streams);
    // The same payload type as the template packet injected below.
    for (auto& s : info.SendChans)
        s.PayloadType = 100;
    if (!audio.Init(info).IsOk()) {
        state.SkipWithError("Init failed");
        return;
    }
    // Encoded once, outside the loop; a cycle copies its bytes and changes the header fields.
    auto templ = Network::AllocateAudioRtpPacket(100, kFrames);
    const std::vector<float> sine = Sine(size_t(kFrames) * 2);
    Network::SetAudioPayload(sine.data(), templ.get(), 0, 0);
    // One mono buffer per channel, so 2 streams need 4 buffers of 192 floats. recv and send point
    // into the same buffers, so SendAudio sends from where RecvAudio was told to write. store must
    // not be resized afterwards, or the pointers would dangle.
    std::vector<std::vector<float>> store(streams * 2, std::vector<float>(kFrames));
    std::vector<float*> recv;
    std::vector<const float*> send;
    for (auto& s : store) {
        recv.push_back(s.data());
        send.push_back(s.data());
    }
    uint16_t seq = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        // The counter covers the whole program, so allocations by other threads during the cycle
        // are included, as are those for the injected packets.
        const uint64_t before = g_allocations.load(std::memory_order_relaxed);
        for (size_t k = 0; k < streams; ++k) {
            auto p = Network::AllocateUdpPacket(templ->GetDataSize());
            p->Append(templ->GetDataPtr(), templ->GetDataSize());
            // Patched after Append, which copies the template's header along with its payload. The
            // timestamp advances by one packet length: sequence number 3 gives 576.
            Network::GetHeader(*p)->SetSeqNum(seq);
            Network::GetHeader(*p)->SetTimestamp(uint32_t(seq) * kFrames);
            // Enters the manager at its packet handler, so no socket is involved, and hands over
            // ownership of the packet.
            audio.Inner().OnRtpPacketReceived(audio.Inner().RecvChannel(uint32_t(k)), std::move(p),
                                              Network::SockAddr());
        }
        // Raised once per cycle, so the packets of all streams in a cycle carry the same number
        // and timestamp.
        ++seq;
        audio.RecvAudio(recv, kFrames);
        audio.SendAudio(send, kFrames);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["cycles_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Average over all iterations, including whatever the first cycles allocate to warm up.
    state.counters["allocs_per_cycle"] = double(allocations) / double(state.iterations());
    audio.Stop();
}

}  // namespace rtp_audio_bench

// Counts every allocation of the program; memory comes from malloc and goes back to free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    // The default array and nothrow forms call this operator, so they are counted too. Direct
    // malloc calls are not.
    rtp_audio_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failed allocation, while operator new
    // must return a valid pointer for size 0. One byte is requested instead.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form has to be replaced along with the plain one, so that all this memory goes back to
// free; the size is not needed for that.
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

using namespace rtp_audio_bench;

// Rows of the same direction and layout stand near each other, ours first, then libswresample. The
// argument is the number of frames.
BENCHMARK_CAPTURE(Ours, f32_to_s24be_chan, 100, Dir::ToPacket, true)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Ours, f32_to_s24be_inter, 100, Dir::ToPacket, false)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Swr, fltp_to_s32, AV_SAMPLE_FMT_S32, Dir::ToPacket, true)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Swr, flt_to_s32, AV_SAMPLE_FMT_S32, Dir::ToPacket, false)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Ours, s24be_to_f32_chan, 100, Dir::FromPacket, true)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Ours, s24be_to_f32_inter, 100, Dir::FromPacket, false)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Swr, s32_to_fltp, AV_SAMPLE_FMT_S32, Dir::FromPacket, true)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Swr, s32_to_flt, AV_SAMPLE_FMT_S32, Dir::FromPacket, false)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Ours, f32_to_s16le_chan, 95, Dir::ToPacket, true)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Ours, f32_to_s16le_inter, 95, Dir::ToPacket, false)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Swr, fltp_to_s16, AV_SAMPLE_FMT_S16, Dir::ToPacket, true)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Swr, flt_to_s16, AV_SAMPLE_FMT_S16, Dir::ToPacket, false)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Ours, s16le_to_f32_chan, 95, Dir::FromPacket, true)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Ours, s16le_to_f32_inter, 95, Dir::FromPacket, false)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Swr, s16_to_fltp, AV_SAMPLE_FMT_S16, Dir::FromPacket, true)->Arg(192)->Arg(4096);
BENCHMARK_CAPTURE(Swr, s16_to_flt, AV_SAMPLE_FMT_S16, Dir::FromPacket, false)->Arg(192)->Arg(4096);
// The argument is the number of streams: 16 means 16 injected packets and 32 mono buffers per
// cycle.
BENCHMARK(Cycle)->Arg(2)->Arg(16);
