// The WebSocket audio render's packer and tap: whole frames per message, the ring's overflow
// counted, the refused codecs, and a device-side pull that allocates nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "AllocationCounter.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "media-buffer.h"
#include "media-format.h"
#include "json/ComponentInfo.h"
#include "mpeg/frame-header.h"
#include "network/IRtp.h"
#include "render/WebSocketAudioRender.h"
#include "video-codec-type.h"
#include "wait_until.h"
#include "wakeup_count.h"

namespace websocket_audio_render_test {

constexpr uint32_t kRate = 44100;

std::vector<float> Tone(int64_t frames) {
    std::vector<float> v(size_t(frames) * 2);
    for (int64_t i = 0; i < frames; ++i)
        v[size_t(2 * i)] = v[size_t(2 * i + 1)] = float(0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate));
    return v;
}

// The frames of one "tokn" + "mdat" message; -1 when the payload is not whole frames.
int CountFrames(const std::vector<uint8_t>& message, size_t idLength) {
    const size_t at = 8 + idLength + 8;
    if (message.size() < at)
        return -1;
    size_t offset = at;
    int frames = 0;
    while (offset + 4 <= message.size()) {
        MPEG::FrameHeader header;
        if (!MPEG::ParseFrameHeader(message.data() + offset, header) || header.FrameBytes() == 0)
            return -1;
        offset += header.FrameBytes();
        ++frames;
    }
    return offset == message.size() ? frames : -1;
}

TEST(WebSocketAudioPacker, MessagesHoldWholeFramesAndAnOverflowIsCounted) {
    ErrInfo error;
    const std::string id = "dev-1";
    auto packer = Core::WebSocketAudioPacker::Create(id, {media::AudioCodecType::MP3, kRate, 2, 128}, 2.0, error);
    ASSERT_TRUE(packer);
    EXPECT_TRUE(packer->Pack().empty());  // nothing fed
    const std::vector<float> second = Tone(kRate);
    int frames = 0;
    for (int i = 0; i < 10; ++i) {
        packer->Feed(second.data() + size_t(i) * kRate / 10 * 2, kRate / 10);
        const std::vector<uint8_t>& message = packer->Pack();
        if (message.empty())
            continue;
        const int n = CountFrames(message, id.size());
        ASSERT_GT(n, 0) << "message " << i;
        frames += n;
    }
    // One second is 38.3 frames of 1152; the encoder holds back a few.
    EXPECT_GE(frames, 30);
    EXPECT_LE(frames, 39);
    EXPECT_EQ(packer->DroppedFrames(), 0u);

    // Three seconds unpacked into a ring of two: one is dropped.
    for (int i = 0; i < 3; ++i)
        packer->Feed(second.data(), kRate);
    EXPECT_EQ(packer->DroppedFrames(), uint64_t(kRate));
}

TEST(WebSocketAudioPacker, RefusesWhatTheLayerThreeEncoderCannotTake) {
    const media::StreamAudioFormat refused[] = {
        {media::AudioCodecType::AAC, kRate, 2, 128},
        {media::AudioCodecType::MP2, kRate, 2, 128},
        {media::AudioCodecType::MP3, 0, 2, 128},
        {media::AudioCodecType::MP3, 96000, 2, 128},
        {media::AudioCodecType::MP3, kRate, 0, 128},
    };
    for (const media::StreamAudioFormat& format : refused) {
        ErrInfo error;
        EXPECT_FALSE(Core::WebSocketAudioPacker::Create("d", format, 2.0, error)) << format.SampleRate;
        EXPECT_FALSE(error.IsOk());
        error.Silent();
    }
}

// The device's programme: one prepared buffer, handed out again and again.
class RepeatSource final : public media::IMediaSource {
public:
    RepeatSource() {
        auto format = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, kRate, 2);
        _buffer.audio = media::AudioBuffer::Allocate(format, media::SampleCounter(441));
        const std::vector<float> tone = Tone(441);
        _buffer.audio->PutAudioSamplesToBufferInterleaved(tone.data(), 0, 441);
    }
    media::MediaBuffer GetMediaData() override { return _buffer; }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override {
        return media::AudioCodecType::PCM32Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType c, media::MediaStreamID) override { return c; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return media::SampleCounter(441);
    }

private:
    media::MediaBuffer _buffer;
};

TEST(WebSocketAudioRender, DevicePullsAllocateNothing) {
    ErrInfo error;
    auto render = Core::WebSocketAudioRender::Create(
        "dev-1", {media::AudioCodecType::MP3, kRate, 2, 128}, 100, [](const std::vector<uint8_t>&) {}, error);
    ASSERT_TRUE(render);
    render->ConnectMediaSource(std::make_shared<RepeatSource>());
    render->GetMediaData();  // warm
    karbis_test::AllocationCounter count;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(render->GetMediaData().audio);
    EXPECT_EQ(count.Allocations(), 0u);
}

// The sender's side in its steady state: feeding a period, encoding it and cutting the frames
// into the message take no new memory (the encoder node's frame buffers are used again).
TEST(WebSocketAudioPacker, PackingAllocatesNothingOnceWarm) {
    ErrInfo error;
    auto packer = Core::WebSocketAudioPacker::Create("dev-1", {media::AudioCodecType::MP3, kRate, 2, 256}, 2.0, error);
    ASSERT_TRUE(packer);
    const std::vector<float> period = Tone(kRate / 10);
    for (int i = 0; i < 20; ++i) {  // warm: the encoder's buffers and the message grow once
        packer->Feed(period.data(), kRate / 10);
        packer->Pack();
    }
    const uint64_t before = packer->EncodedBytes();
    karbis_test::AllocationCounter count;
    for (int i = 0; i < 100; ++i) {
        packer->Feed(period.data(), kRate / 10);
        packer->Pack();
    }
    EXPECT_EQ(count.Allocations(), 0u);
    // 10 s at 256 kbit/s went out.
    EXPECT_NEAR(double(packer->EncodedBytes() - before), 320000.0, 3000.0);
}

// An output nobody listens to lets each period's audio go unencoded and sends nothing but its
// format; once a client listens, the programme from then on goes out as MP3 frames.
TEST(WebSocketAudioRender, EncodesOnlyWhileSomebodyListens) {
    std::atomic<bool> listening{false};
    std::atomic<int> asked{0};
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> messages;
    ErrInfo error;
    auto render = Core::WebSocketAudioRender::Create(
        "dev-1", {media::AudioCodecType::MP3, kRate, 2, 128}, 10,
        [&](const std::vector<uint8_t>& message) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(message);
        },
        error);
    ASSERT_TRUE(render);
    render->SetListening([&] {
        ++asked;
        return listening.load();
    });
    render->ConnectMediaSource(std::make_shared<RepeatSource>());
    render->Start();
    // Three periods, each after a second of programme: more than the ring holds, nothing lost.
    // A wake asks at once.
    for (int period = 0; period < 3; ++period) {
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(render->GetMediaData().audio);
        const int seen = asked.load();
        render->WakeListening();
        ASSERT_TRUE(karbis_test::WaitUntil([&] { return asked.load() > seen; }, std::chrono::seconds(30)));
    }
    EXPECT_EQ(render->SentMessages(), 0u);
    EXPECT_EQ(render->DroppedFrames(), 0u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(messages.size(), 1u);  // "bmsg"
    }

    // Unwoken, the sender asks about once a second, not every period of 10 ms: over 50 cycles
    // of a clock of 10 ms it asks once or twice.
    {
        karbis_test::CycleCounter cycles;
        std::unique_ptr<Network::ISyncManager> clock = Network::RtpFactory::CreateSyncManager(ComponentInfo{}, false);
        ASSERT_TRUE(clock->SetSyncFreq(48000, 480).IsOk());
        clock->AddTarget(&cycles);
        ASSERT_TRUE(clock->Start().IsOk());
        ASSERT_TRUE(cycles.WaitForMore(1));
        const int before = asked.load();
        ASSERT_TRUE(cycles.WaitForMore(50));
        EXPECT_LE(asked.load() - before, 2);
        ASSERT_TRUE(clock->Stop().IsOk());
        EXPECT_TRUE(clock->DelTarget(&cycles).IsOk());
    }

    listening = true;
    render->WakeListening();
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        render->GetMediaData();
        return render->SentMessages() > 0;
    }, std::chrono::seconds(30)));
    render->Stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_GT(CountFrames(messages[1], 5), 0);
}

}  // namespace websocket_audio_render_test
