/*
 * Tests the start-up and shutdown of the library's modules: first the counting and ordering logic
 * on a small table of recording modules, then the real module table. ModuleSequence runs the init
 * functions on the first Acquire and the term functions in reverse on the last Release, and the
 * recorders log each call to a shared list that the tests compare. The last test terminates and
 * restarts the real modules by hand, so it has to leave them initialised for whatever runs
 * afterwards in the same process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"
#include "audio-buffer.h"
#include "audio-format-mpeg1.h"
#include "os/SingleInitAndSingleTerm.h"

namespace lifetime_test {

// A module table of four recording modules with a guard of its own.
std::vector<std::string> g_calls;
// Needed because the concurrent test reads the list from several threads. The single-threaded
// checks read it without the lock, when no worker is running.
std::mutex g_callsMutex;
// Raised on entry to InitSlow, before its sleep, so a second initialisation overlapping the first
// would be counted too.
std::atomic<int> g_initRuns{0};

void Record(const char* what) {
    std::lock_guard<std::mutex> lock(g_callsMutex);
    g_calls.push_back(what);
}

void InitA() { Record("+a"); }
void TermA() { Record("-a"); }
void InitB() { Record("+b"); }
void TermB() { Record("-b"); }
void InitSlow() {
    ++g_initRuns;
    // Keeps the initialisation open long enough for the other threads to call Acquire while it is
    // still in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Record("+slow");
}
void TermSlow() { Record("-slow"); }

// The order of the entries is the order of initialisation, and the expected call lists in the
// tests depend on it.
constexpr media::impl::ModuleEntry kRecordingModules[] = {
    {"a", InitA, TermA},
    {"b", InitB, TermB},
    {"slow", InitSlow, TermSlow},
};

}  // namespace lifetime_test

class ModuleSequenceTest : public testing::Test {
protected:
    // The log and counter are globals that outlive a test, so they are cleared here, while guard
    // and sequence are new for each test.
    void SetUp() override {
        lifetime_test::g_calls.clear();
        lifetime_test::g_initRuns = 0;
    }
    // Must be declared before sequence, which receives it on construction. Members are destroyed
    // in reverse, so it also outlives sequence.
    os::sync::SingleInitAndSingleTerm guard;
    media::impl::ModuleSequence sequence{lifetime_test::kRecordingModules, guard};
};

TEST_F(ModuleSequenceTest, FirstHolderInitialisesInOrderAndLastTerminatesInReverse) {
    using V = std::vector<std::string>;
    sequence.Acquire();
    EXPECT_EQ(lifetime_test::g_calls, (V{"+a", "+b", "+slow"}));
    sequence.Acquire();
    EXPECT_FALSE(sequence.Release());  // a holder remains
    EXPECT_EQ(lifetime_test::g_calls.size(), 3u);
    EXPECT_TRUE(sequence.Release());
    EXPECT_EQ(lifetime_test::g_calls, (V{"+a", "+b", "+slow", "-slow", "-b", "-a"}));
    // A holder after full termination starts afresh.
    sequence.Acquire();
    // Six calls from the first cycle plus three new initialisations make nine, so termination
    // really reset the guard.
    EXPECT_EQ(lifetime_test::g_calls.size(), 9u);
    EXPECT_TRUE(sequence.Release());
}

TEST_F(ModuleSequenceTest, ConcurrentFirstHoldersWaitForOneInitialisation) {
    std::atomic<int> sawIncomplete{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            sequence.Acquire();
            std::lock_guard<std::mutex> lock(lifetime_test::g_callsMutex);
            // Fewer than three entries after Acquire returns would mean that this thread got
            // through before the running initialisation had finished.
            if (lifetime_test::g_calls.size() < 3)
                ++sawIncomplete;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(lifetime_test::g_initRuns.load(), 1);
    EXPECT_EQ(sawIncomplete.load(), 0);
    // The threads ended without releasing, so six holds remain. Five releases report false and
    // only the sixth terminates, here from the main thread.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(sequence.Release());
    EXPECT_TRUE(sequence.Release());
}

TEST(MediaLibraryLifetime, ModuleTableOrderAndLiveTables) {
    const char* const expected[] = {
        "media_format",     "audio_format",    "audio_format_mpeg1", "color_space",
        "video_codec_type", "raster_image_layout", "video_format",   "audio_buffer",
        "video_buffer",     "gain_type",       "media_metadata",     "media_elem",
        "media_elem_block", "media_file_factory", "lavx_mediafile",  "buffer_preloader",
    };
    const auto modules = media::impl::LibraryModules();
    // Stops the test on a size mismatch, because the loop below indexes expected by the module
    // count.
    ASSERT_EQ(modules.size(), std::size(expected));
    for (size_t i = 0; i < modules.size(); ++i)
        EXPECT_STREQ(modules[i].name, expected[i]);

    // The static holders of the library's own files initialised it before main().
    EXPECT_TRUE(media::impl::LibraryInitTerm::IsLibraryInitialized());
    // A real lookup shows that the table is filled, which the flag alone would not prove.
    EXPECT_EQ(media::AudioCodecTypeToName(media::AudioCodecType::MP2), L"MP2");
    {
        // Construction, copying and assignment must keep the count balanced: when both holders are
        // gone, the library has to be still initialised.
        media::impl::LibraryInitTerm a;
        media::impl::LibraryInitTerm b(a);
        b = a;
    }
    EXPECT_TRUE(media::impl::LibraryInitTerm::IsLibraryInitialized());
    // A buffer holds the library until its last handle goes.
    media::AudioBufferPtr first = media::AudioBuffer::Allocate();
    media::AudioBufferPtr second = first;
    first.reset();
    EXPECT_TRUE(second);
    EXPECT_TRUE(media::impl::LibraryInitTerm::IsLibraryInitialized());
}

TEST(MediaLibraryLifetime, TablesAnswerFallbacksWhileTerminatedAndComeBackFresh) {
    const auto modules = media::impl::LibraryModules();
    // Calls the term functions directly, past the holder count, because the static holders would
    // keep a normal release from terminating anything. The checks up to the restart use EXPECT,
    // since a failing ASSERT would return with the modules still down.
    for (auto it = modules.rbegin(); it != modules.rend(); ++it)
        it->term();
    EXPECT_EQ(media::AudioCodecTypeToName(media::AudioCodecType::MP2), L"Undefined");
    EXPECT_EQ(media::AudioCodecNameToType(L"MP2"), media::AudioCodecType::Undefined);
    EXPECT_EQ(media::MediaTypeToName(media::MediaType::Audio), L"Undefined");
    EXPECT_EQ(media::MediaTypeByName(L"Audio"), media::MediaType::Undefined);
    // The fallback is a valid-looking value and not always "Undefined": joint stereo is answered
    // as "Stereo", and the J.17 emphasis as "None".
    EXPECT_EQ(media::Mpeg1AudioModeToName(media::Mpeg1AudioMode::JointStereo), L"Stereo");
    EXPECT_EQ(media::Mpeg1AudioEmphasisToName(media::Mpeg1AudioEmphasis::CcittJ17), L"None");
    EXPECT_EQ(media::Mpeg1AudioFmtFlagToName(1), L"");
    EXPECT_EQ(media::Mpeg1AudioLayerNameToValue(L"MP3"), media::Mpeg1AudioLayer::Undefined);
    // Buffers made meanwhile still work without the pool.
    EXPECT_TRUE(media::AudioBuffer::Allocate(media::AudioFormat(media::AudioCodecType::PCM16Fixed, 8000, 1),
                                             media::SampleCounter(4)));
    // Initialises again in table order, the reverse of the shutdown above, and so restores the
    // state that the static holders rely on.
    for (const media::impl::ModuleEntry& m : modules)
        m.init();
    EXPECT_EQ(media::AudioCodecTypeToName(media::AudioCodecType::MP2), L"MP2");
    EXPECT_EQ(media::Mpeg1AudioFmtFlagToName(1), L"Copyright");
    EXPECT_EQ(media::GetPcmFormatInfo(media::AudioCodecType::PCM24FixedP).bytesPerSample, 3u);
}
