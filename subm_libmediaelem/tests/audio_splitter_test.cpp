#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio-buffer.h"
#include "audio-format.h"
#include "audio-position.h"
#include "audio-splitter.h"
#include "graph_test_kit.h"
#include "media-buffer.h"

using media::AudioCodecType;
using media::IAudioSplitter;
using media::MediaBuffer;

namespace audio_splitter_test {

using namespace graph_test_kit;

media::EmptySplitterBufferFmt Silence(uint32_t frames = 1024, std::wstring streamId = L"") {
    media::EmptySplitterBufferFmt fmt;
    fmt.Format = media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2);
    fmt.SampleCount = frames;
    fmt.StreamId = std::move(streamId);
    return fmt;
}

int64_t Position(const MediaBuffer& b) {
    return b.audio ? b.audio->GetAudioPositionCounter().value : -1;
}

bool IsSilence(const MediaBuffer& b) {
    if (!b.audio)
        return false;
    for (double v : Samples(*b.audio)) {
        if (v != 0.0)
            return false;
    }
    return true;
}

class AudioSplitterTest : public ::testing::Test {
protected:
    std::shared_ptr<IAudioSplitter> Make(std::wstring master = L"A", media::EmptySplitterBufferFmt silence = Silence()) {
        auto splitter = media::CreateAudioSplitter(L"Main", {L"A", L"B", L"C"}, master, silence);
        source->SetTail(Step::Audio);
        splitter->ConnectMediaSource(source);
        return splitter;
    }
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
};

TEST_F(AudioSplitterTest, MasterPassesBuffersOnAndEverySlaveGetsCopiesThenSilence) {
    auto splitter = Make();
    EXPECT_EQ(CastMask(*splitter), kCastConnPoint | kCastSplitter);
    EXPECT_EQ(splitter->QueryMediaSource(), source);
    auto master = splitter->GetAudioSplitterSource(L"A");
    auto slave = splitter->GetAudioSplitterSource(L"B");
    ASSERT_TRUE(master && slave && splitter->GetAudioSplitterSource(L"C"));
    EXPECT_EQ(splitter->GetAudioSplitterSource(L"b"), nullptr);
    EXPECT_EQ(CastMask(*slave), kCastSource);
    EXPECT_EQ(slave->SuggestAudioFormat(AudioCodecType::PCM32Float, source->StreamId()), AudioCodecType::Undefined);
    EXPECT_EQ(master->SuggestAudioBufferSampleSize(1024, source->StreamId()).value, 0);

    std::vector<MediaBuffer> fromMaster;
    for (int i = 0; i < 3; ++i) {
        fromMaster.push_back(master->GetMediaData());
        EXPECT_EQ(fromMaster.back().audio.get(), source->LastDelivered().audio.get()) << "unchanged";
    }
    CollectingSink sink(slave);
    sink.Pull(4);
    const auto& got = sink.Buffers();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(got[i].audio.get(), fromMaster[i].audio.get()) << "a copy";
        EXPECT_EQ(Position(got[i]), i * 1024);
        EXPECT_EQ(got[i].streamId, source->StreamId());
        EXPECT_EQ(Samples(*got[i].audio), Samples(*fromMaster[i].audio));
    }
    EXPECT_TRUE(IsSilence(got[3]));
    EXPECT_EQ(got[3].audio->GetNumChannels(), 2u);
    EXPECT_EQ(got[3].audio->GetNumPcmSamples().value, 1024);
    EXPECT_EQ(Position(got[3]), 2048 + 1024);
    EXPECT_TRUE(got[3].streamId.IsCleared());
}

TEST_F(AudioSplitterTest, ASlaveThatIsNeverPulledKeepsFiftyOneAndCountsTheOverrun) {
    auto splitter = Make();
    splitter->EnableStatistic(true);
    auto master = splitter->GetAudioSplitterSource(L"A");
    auto slave = splitter->GetAudioSplitterSource(L"B");
    for (int i = 0; i < 51; ++i)
        master->GetMediaData();
    auto other = splitter->GetAudioSplitterSource(L"C");
    master->GetMediaData();  // the 52nd drops the oldest copy
    EXPECT_EQ(Position(slave->GetMediaData()), 1024);
    std::wostringstream text;
    splitter->CollectStatistic(text);
    EXPECT_NE(text.str().find(L"STATISTICS: AudioSplitter.Main.Slave.B Buf (cnt): steps=1 "), std::wstring::npos)
        << text.str();
    EXPECT_NE(text.str().find(L"; OverrunCnt=1 MaxSz=50"), std::wstring::npos) << text.str();
    // The queue held 50 after the one taken; the slave C was never pulled.
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(IsSilence(slave->GetMediaData())) << i;
    EXPECT_TRUE(IsSilence(slave->GetMediaData()));
    EXPECT_EQ(Position(other->GetMediaData()), 1024);
}

TEST_F(AudioSplitterTest, SilencePositionsAdvanceAndLaterCopiesAreMovedByTheSilenceTotal) {
    auto splitter = Make(L"A", Silence(1024, L"silence"));
    auto master = splitter->GetAudioSplitterSource(L"A");
    auto slave = splitter->GetAudioSplitterSource(L"C");
    MediaBuffer first = slave->GetMediaData();
    MediaBuffer second = slave->GetMediaData();
    EXPECT_EQ(Position(first), 1024);
    EXPECT_EQ(Position(second), 2048);
    EXPECT_EQ(first.streamId, media::MediaStreamID(std::wstring(L"silence")));
    EXPECT_FALSE(first.streamId.IsCleared());

    ASSERT_TRUE(source->SetMediaPosition(media::AudioPosition(48000, 48000)));
    master->GetMediaData();
    EXPECT_EQ(Position(slave->GetMediaData()), 50048);
    // Silence after it continues from the copy's own position plus everything silent so far.
    EXPECT_EQ(Position(slave->GetMediaData()), 48000 + 3072);
}

TEST_F(AudioSplitterTest, WithoutTheMasterEveryOutputIsSilentAndTheSourceIsNeverPulled) {
    auto splitter = Make(L"Z");
    for (const wchar_t* name : {L"A", L"B", L"C"}) {
        auto output = splitter->GetAudioSplitterSource(name);
        ASSERT_TRUE(output);
        EXPECT_TRUE(IsSilence(output->GetMediaData())) << name;
    }
    EXPECT_EQ(source->Pulls(), 0);
}

TEST_F(AudioSplitterTest, MasterWithoutSourceGivesANullBufferAndSlavesNothing) {
    auto splitter = media::CreateAudioSplitter(L"Main", {L"A", L"B"}, L"A", Silence());
    EXPECT_TRUE(splitter->GetAudioSplitterSource(L"A")->GetMediaData().IsNull());
    EXPECT_TRUE(IsSilence(splitter->GetAudioSplitterSource(L"B")->GetMediaData()));
}

TEST_F(AudioSplitterTest, StatisticsAreWrittenOnlyWhileOnButTheMasterAlwaysCounts) {
    auto splitter = Make();
    auto master = splitter->GetAudioSplitterSource(L"A");
    auto slave = splitter->GetAudioSplitterSource(L"B");
    master->GetMediaData();
    master->GetMediaData();
    slave->GetMediaData();
    slave->GetMediaData();
    slave->GetMediaData();  // an underrun, not counted while off
    std::wostringstream off;
    splitter->CollectStatistic(off);
    EXPECT_TRUE(off.str().empty());
    EXPECT_FALSE(splitter->IsEnabledStatistic());

    splitter->EnableStatistic(true);
    EXPECT_TRUE(splitter->IsEnabledStatistic());
    slave->GetMediaData();  // another underrun, counted
    std::wostringstream on;
    splitter->CollectStatistic(on);
    const std::wstring text = on.str();
    const std::wstring nl = L"\r\n" + std::wstring(37, L' ');
    EXPECT_EQ(text.rfind(L"STATISTICS: AudioSplitter.Main.Master.A GetMediaData (mks): steps=2 max=", 0), 0u) << text;
    EXPECT_NE(text.find(nl + L"STATISTICS: AudioSplitter.Main.Slave.B Buf (cnt): steps=1 max=0"), std::wstring::npos)
        << text;
    EXPECT_NE(text.find(L"; UnderrunCnt=1 MaxSz=50" + nl + L"STATISTICS: AudioSplitter.Main.Slave.C Buf (cnt): steps=0; "
                        L"MaxSz=50"),
              std::wstring::npos)
        << text;
    EXPECT_EQ(text.substr(text.size() - 8), L"MaxSz=50");

    std::wostringstream again;
    splitter->CollectStatistic(again);
    EXPECT_EQ(again.str().rfind(L"STATISTICS: AudioSplitter.Main.Master.A GetMediaData (mks): steps=0" + nl, 0), 0u)
        << again.str();
    EXPECT_EQ(again.str().find(L"UnderrunCnt"), std::wstring::npos);
}

TEST_F(AudioSplitterTest, AnOutputKeepsItsSplitterAlive) {
    auto splitter = Make();
    std::weak_ptr<IAudioSplitter> weak = splitter;
    auto master = splitter->GetAudioSplitterSource(L"A");
    splitter.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(Position(master->GetMediaData()), 0);
    master.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(AudioSplitterTest, CopiesReuseHandedOutBuffersOnlyOnceNobodyHoldsThemOrTheirMemory) {
    auto splitter = Make();
    auto master = splitter->GetAudioSplitterSource(L"A");
    auto slave = splitter->GetAudioSplitterSource(L"B");
    auto next = [&] {
        MediaBuffer original = master->GetMediaData();
        MediaBuffer copy = slave->GetMediaData();
        EXPECT_EQ(Samples(*copy.audio), Samples(*original.audio));
        return copy;
    };
    // A consumer that lets go of each buffer before its next pull gets the same buffer back.
    const media::AudioBuffer* played = next().audio.get();
    EXPECT_EQ(next().audio.get(), played);

    // Held buffers, whether by their handle or through a buffer sharing their memory, keep what
    // they were given while later copies pass.
    MediaBuffer held = next();
    const std::vector<double> heldSamples = Samples(*held.audio);
    MediaBuffer lent = next();
    const std::vector<double> lentSamples = Samples(*lent.audio);
    media::AudioBufferPtr sharer = media::AudioBuffer::Allocate(*lent.audio);
    lent = MediaBuffer();
    for (int i = 0; i < 10; ++i) {
        MediaBuffer copy = next();
        EXPECT_NE(copy.audio.get(), held.audio.get()) << i;
    }
    EXPECT_EQ(Samples(*held.audio), heldSamples);
    EXPECT_EQ(Samples(*sharer), lentSamples);
    EXPECT_NE(Samples(*held.audio), lentSamples);
}

// The identities of the audio buffers a consumer was given; a weak handle each, so that a buffer
// the slave let go of (and another one made in its place) shows as expired.
class BufferIdentities {
public:
    void Note(const MediaBuffer& b) {
        for (const auto& known : _known) {
            if (known.lock().get() == b.audio.get())
                return;
        }
        _known.push_back(b.audio.shared());
    }
    size_t Count() const { return _known.size(); }
    bool AllAlive() const {
        for (const auto& known : _known) {
            if (known.expired())
                return false;
        }
        return true;
    }

private:
    std::vector<std::weak_ptr<media::AudioBuffer>> _known;
};

// An underrun on a device thread must not allocate: the silence comes from buffers the slave made
// with itself, never from one a consumer still holds, cleared again each time.
TEST_F(AudioSplitterTest, SilenceComesFromBuffersMadeAheadAndNeverFromOneStillHeld) {
    auto splitter = Make();
    auto slave = splitter->GetAudioSplitterSource(L"B");
    BufferIdentities silence;
    // As a render with a handle: it plays one buffer while it pulls the next, and writes into
    // the one it plays (a gain in place).
    MediaBuffer playing;
    for (int i = 0; i < 100; ++i) {
        MediaBuffer next = slave->GetMediaData();
        ASSERT_TRUE(IsSilence(next)) << i;
        EXPECT_EQ(Position(next), int64_t(i + 1) * 1024);
        ASSERT_NE(next.audio.get(), playing.audio.get()) << i;
        if (playing.audio) {
            EXPECT_EQ(Position(playing), int64_t(i) * 1024) << "a held buffer was placed anew";
        }
        std::memset(next.audio->GetMemoryPtr(), 0x3F, next.audio->GetDataSize());
        silence.Note(next);
        playing = next;
    }
    playing = MediaBuffer();
    // Lent, the same buffers again.
    for (int i = 0; i < 10; ++i) {
        const MediaBuffer* lent = slave->LendMediaData();
        ASSERT_TRUE(lent && IsSilence(*lent)) << i;
        EXPECT_EQ(Position(*lent), int64_t(101 + i) * 1024);
        silence.Note(*lent);
    }
    EXPECT_LE(silence.Count(), 3u);
    EXPECT_TRUE(silence.AllAlive()) << "a silence buffer was let go and another one made";

    // A consumer that keeps every buffer gets others, and what it keeps stays as it was.
    std::vector<MediaBuffer> kept;
    for (int i = 0; i < 6; ++i)
        kept.push_back(slave->GetMediaData());
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_TRUE(IsSilence(kept[i])) << i;
        EXPECT_EQ(Position(kept[i]), int64_t(111 + i) * 1024) << i;
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(kept[i].audio.get(), kept[j].audio.get()) << i << " " << j;
    }
}

// A slave lends its copies in queue order, with the positions, samples and stream id it hands
// out by handle; a lent buffer stays as it is until the slave is pulled again, however many
// copies the master makes meanwhile.
TEST_F(AudioSplitterTest, LentCopiesComeInOrderAndStayUntilTheNextPull) {
    auto splitter = Make();
    auto master = splitter->GetAudioSplitterSource(L"A");
    auto slave = splitter->GetAudioSplitterSource(L"B");
    std::vector<MediaBuffer> originals;
    for (int i = 0; i < 3; ++i)
        originals.push_back(master->GetMediaData());

    const MediaBuffer* lent = slave->LendMediaData();
    ASSERT_TRUE(lent && lent->audio);
    EXPECT_NE(lent->audio.get(), originals[0].audio.get());
    EXPECT_EQ(Position(*lent), 0);
    EXPECT_EQ(lent->streamId, source->StreamId());
    EXPECT_FALSE(lent->video);
    const std::vector<double> first = Samples(*lent->audio);
    EXPECT_EQ(first, Samples(*originals[0].audio));
    for (int i = 0; i < 60; ++i)  // past the queue limit: the oldest copies are dropped meanwhile
        originals.push_back(master->GetMediaData());
    EXPECT_EQ(Samples(*lent->audio), first);
    EXPECT_EQ(Position(*lent), 0);

    // Lending and handing out mix: the next copies in order (of the 62 queued, the oldest 11
    // were dropped).
    MediaBuffer handedOut = slave->GetMediaData();
    EXPECT_EQ(Position(handedOut), 12 * 1024);
    lent = slave->LendMediaData();
    EXPECT_EQ(Position(*lent), 13 * 1024);
    EXPECT_EQ(Samples(*lent->audio), Samples(*originals[13].audio));
    while (!IsSilence(*slave->LendMediaData())) {
    }

    // After silence, lent copies are moved by the silence total, as handed-out ones are.
    lent = slave->LendMediaData();
    ASSERT_TRUE(IsSilence(*lent));
    const int64_t silencePosition = Position(*lent);
    EXPECT_EQ(silencePosition, 62 * 1024 + 2 * 1024);
    MediaBuffer original = master->GetMediaData();
    lent = slave->LendMediaData();
    EXPECT_EQ(Position(*lent), Position(original) + 2 * 1024);
    EXPECT_EQ(Samples(*lent->audio), Samples(*original.audio));
}

// A lent buffer that nobody took a handle of takes a later copy once the slave is pulled again,
// so a steady graph copies into the same two buffers; one of which a consumer took a handle,
// or that shares its memory with another buffer, is never written while that lives.
TEST_F(AudioSplitterTest, LentBuffersTakeLaterCopiesOnlyOnceNobodyElseHoldsThem) {
    auto splitter = Make();
    auto master = splitter->GetAudioSplitterSource(L"A");
    auto slave = splitter->GetAudioSplitterSource(L"B");
    BufferIdentities copies;
    auto next = [&] {
        MediaBuffer original = master->GetMediaData();
        const MediaBuffer* lent = slave->LendMediaData();
        EXPECT_EQ(Samples(*lent->audio), Samples(*original.audio));
        EXPECT_EQ(Position(*lent), Position(original));
        return lent;
    };
    for (int i = 0; i < 20; ++i)
        copies.Note(*next());
    EXPECT_LE(copies.Count(), 2u);
    EXPECT_TRUE(copies.AllAlive());

    MediaBuffer kept = *next();
    const std::vector<double> keptSamples = Samples(*kept.audio);
    media::AudioBufferPtr sharer = media::AudioBuffer::Allocate(*next()->audio);
    const std::vector<double> sharedSamples = Samples(*sharer);
    for (int i = 0; i < 10; ++i) {
        const MediaBuffer* lent = next();
        EXPECT_NE(lent->audio.get(), kept.audio.get()) << i;
        EXPECT_NE(lent->audio->GetMemoryPtr(), sharer->GetMemoryPtr()) << i;
    }
    EXPECT_EQ(Samples(*kept.audio), keptSamples);
    EXPECT_EQ(Samples(*sharer), sharedSamples);
    EXPECT_NE(keptSamples, sharedSamples);
}

TEST_F(AudioSplitterTest, MasterAndTwoSlavesPulledOnThreeThreads) {
    Watchdog watchdog(std::chrono::seconds(60), "splitter threads");
    auto splitter = Make();
    splitter->EnableStatistic(true);
    auto master = splitter->GetAudioSplitterSource(L"A");
    constexpr int kPulls = 3000;
    std::atomic<int> disorder{0};
    std::thread masterThread([&] {
        for (int i = 0; i < kPulls; ++i) {
            if (Position(master->GetMediaData()) != int64_t(i) * 1024)
                ++disorder;
        }
    });
    std::atomic<int> wrongSamples{0};
    std::vector<std::thread> slaves;
    // B hands out handles, C lends: the master copies into C's buffers only after C let go of
    // them, which the samples of every copy (read in full on C's thread) show.
    for (const wchar_t* name : {L"B", L"C"}) {
        const bool lends = name[0] == L'C';
        slaves.emplace_back([&, lends, output = splitter->GetAudioSplitterSource(name)] {
            // Copies come in source order; silence in between moves them on by whole buffers.
            // (Silence is placed one buffer after the start of the last copy, so the first copy
            // after the very first silence may share its position.)
            int64_t last = -1;
            int64_t silence = 0;
            for (int i = 0; i < kPulls; ++i) {
                MediaBuffer handedOut;
                const MediaBuffer& b = lends ? *output->LendMediaData() : (handedOut = output->GetMediaData());
                if (Position(b) < last || Position(b) % 1024 != 0)
                    ++disorder;
                last = Position(b);
                const std::vector<double> samples = Samples(*b.audio);
                if (IsSilence(b)) {
                    silence += 1024;
                    continue;
                }
                const int64_t first = Position(b) - silence;
                for (int64_t f = 0; f < 1024; f += 1023) {
                    if (samples[size_t(f) * 2] != RampValue(first + f, 0) ||
                        samples[size_t(f) * 2 + 1] != RampValue(first + f, 1))
                        ++wrongSamples;
                }
            }
        });
    }
    std::thread collector([&] {
        for (int i = 0; i < 50; ++i) {
            std::wostringstream os;
            splitter->CollectStatistic(os);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    masterThread.join();
    for (auto& t : slaves)
        t.join();
    collector.join();
    EXPECT_EQ(disorder.load(), 0);
    EXPECT_EQ(wrongSamples.load(), 0);
}

// The sources below take any format the splitter asks of them.
class SuggestsNothingSource : public media::IMediaSource {
public:
    AudioCodecType SuggestAudioFormat(AudioCodecType, media::MediaStreamID) override { return AudioCodecType{}; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override {
        return media::VideoCodecType{};
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return 0;
    }
};

// A source that tells when it is destroyed during one of its pulls (sanitizers see the pull's
// last write land in freed memory, and the count shows it in other builds).
class WatchedSource final : public SuggestsNothingSource {
public:
    explicit WatchedSource(std::atomic<int>& destroyedInPull) : _destroyedInPull(destroyedInPull) {
        _inner->SetTail(Step::Audio);
    }
    ~WatchedSource() override {
        if (_inPull.load())
            ++_destroyedInPull;
    }
    MediaBuffer GetMediaData() override {
        _inPull = true;
        std::this_thread::yield();
        MediaBuffer b = _inner->GetMediaData();
        _inPull = false;
        return b;
    }

private:
    std::atomic<int>& _destroyedInPull;
    std::atomic<bool> _inPull{false};
    std::shared_ptr<ScriptedSource> _inner = std::make_shared<ScriptedSource>();
};

TEST_F(AudioSplitterTest, AReplacedSourceIsReleasedByALaterConnectionOnceTheMastersPullOfItHasEnded) {
    Watchdog watchdog(std::chrono::seconds(60), "source replaced during master pulls");
    auto splitter = media::CreateAudioSplitter(L"Main", {L"A", L"B"}, L"A", Silence());
    auto master = splitter->GetAudioSplitterSource(L"A");
    std::atomic<int> destroyedInPull{0};
    splitter->ConnectMediaSource(std::make_shared<WatchedSource>(destroyedInPull));
    std::atomic<bool> stop{false};
    std::atomic<int> pulls{0};
    std::atomic<int> empty{0};
    std::thread device([&] {
        while (!stop.load()) {
            empty += master->GetMediaData().IsEmpty();
            ++pulls;
        }
    });
    // A connection never waits for the pull: a source the pull still has in hand is kept until
    // a later connection finds the pull done with it.
    int lingering = 0;
    std::weak_ptr<media::IMediaSource> previous;
    for (int i = 0; i < 500; ++i) {
        const int before = pulls.load();
        ASSERT_TRUE(WaitUntil([&] { return pulls.load() > before; }, std::chrono::seconds(10)));
        std::weak_ptr<media::IMediaSource> replaced = splitter->QueryMediaSource();
        splitter->ConnectMediaSource(std::make_shared<WatchedSource>(destroyedInPull));
        lingering += !previous.expired();
        previous = replaced;
    }
    stop = true;
    device.join();
    EXPECT_EQ(destroyedInPull.load(), 0);
    EXPECT_EQ(lingering, 0) << "a replaced source outlived its connection";
    EXPECT_EQ(empty.load(), 0);
    splitter->ConnectMediaSource(nullptr);
    EXPECT_TRUE(master->GetMediaData().IsNull());
}

// A source that, in its first pull, connects another source to the splitter pulling it.
class ReconnectingSource final : public SuggestsNothingSource {
public:
    ReconnectingSource(media::IAudioSplitter& splitter, std::shared_ptr<media::IMediaSource> next)
        : _splitter(splitter), _next(std::move(next)) {
        _inner->SetTail(Step::Audio);
    }
    MediaBuffer GetMediaData() override {
        if (_next)
            _splitter.ConnectMediaSource(std::exchange(_next, nullptr));
        return _inner->GetMediaData();
    }

private:
    media::IAudioSplitter& _splitter;
    std::shared_ptr<media::IMediaSource> _next;
    std::shared_ptr<ScriptedSource> _inner = std::make_shared<ScriptedSource>();
};

TEST_F(AudioSplitterTest, AConnectionFromInsideTheMastersOwnPullDoesNotWaitForIt) {
    Watchdog watchdog(std::chrono::seconds(60), "connection from inside the master's pull");
    auto splitter = media::CreateAudioSplitter(L"Main", {L"A", L"B"}, L"A", Silence());
    auto master = splitter->GetAudioSplitterSource(L"A");
    auto next = std::make_shared<ScriptedSource>();
    next->SetTail(Step::Audio);
    std::weak_ptr<media::IMediaSource> first;
    {
        auto reconnecting = std::make_shared<ReconnectingSource>(*splitter, next);
        first = reconnecting;
        splitter->ConnectMediaSource(reconnecting);
    }
    EXPECT_TRUE(master->GetMediaData().audio) << "the pull that reconnected ends with its own buffer";
    EXPECT_FALSE(first.expired()) << "kept while its pull ran";
    EXPECT_EQ(splitter->QueryMediaSource(), next);
    EXPECT_TRUE(master->GetMediaData().audio);
    EXPECT_EQ(next->Pulls(), 1);
    splitter->ConnectMediaSource(next);
    EXPECT_TRUE(first.expired()) << "released by the next connection";
}

}  // namespace audio_splitter_test
