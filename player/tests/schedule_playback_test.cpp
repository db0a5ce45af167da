// Schedule playback through the whole player: blocks served by two database-service stand-ins,
// tones made by sox as the elements' files, the file keeper's copies, the player's render
// playing to an ALSA file PCM (the "Null" PCM with a file tap) whose samples numpy reads back,
// and the brain's events 6 and 7 as the player reports them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JsonMsg/ElemPlayLogInfo.h"
#include "LiveChannel.h"
#include "PlayerController.h"
#include "PlayerElement.h"
#include "RetransmissionController.h"
#include "base/PlayerEvents.h"
#include "child_program.h"
#include "json/json_value.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "media-metadata.h"
#include "records/RetransmissionChannels.h"
#include "render_test_util.h"
#include "rest/replies/RestApiPlayerState.h"
#include "schedule/FileKeeperController.h"
#include "schedule/ScheduleBlock.h"
#include "schedule_brain_harness.h"
#include "schedule_playback_util.h"
#include "schedule_store_test_util.h"
#include "schedule_test_util.h"
#include "text/text_conv.h"
#include "time/DateTime.h"
#include "user-attribute.h"
#include "wait_until.h"

namespace schedule_playback_test {

namespace sfs = std::filesystem;
using karbis_schedule_harness::HarnessOptions;
using karbis_schedule_harness::ScheduleBrainHarness;

constexpr int64_t kSecNs = 1000000000;
constexpr auto kWait = std::chrono::seconds(60);
using schedule_playback_util::LocalMs;
using schedule_playback_util::Onsets;
using schedule_playback_util::PlayerRecords;
using schedule_playback_util::Scenario;
using schedule_playback_util::SecondsBetween;
using schedule_playback_util::ServiceBlock;
using schedule_playback_util::WaitCaptured;

// A tone file, its frequency and the element's marks.
struct Tone {
    double freq = 500;
    double seconds = 4.0;
    double startThis = 0.5;
    double startNext = 2.0;
    int channels = 2;
    int rate = 48000;
};

class Fixture {
public:
    Fixture() : _dir(sfs::temp_directory_path() / ("schedule_playback_" + std::to_string(::getpid()) + "_" +
                                                    std::to_string(_counter++))) {
        sfs::create_directories(_dir);
    }
    ~Fixture() {
        std::error_code ec;
        sfs::remove_all(_dir, ec);
    }
    const sfs::path& Dir() const { return _dir; }

    // A tone at 0.4 made by sox (stereo 48 kHz unless asked otherwise).
    sfs::path MakeTone(double freq, double seconds, int channels = 2, int rate = 48000) {
        const sfs::path path = _dir / ("tone_" + std::to_string(int(freq)) + "_" + std::to_string(_files++) + ".wav");
        std::ostringstream cmd;
        cmd << "sox -n -r " << rate << " -c " << channels << " -b 16 '" << path.string() << "' synth " << seconds
            << " sine " << freq << " vol 0.4";
        const auto result = karbis_test::RunCapturing(cmd.str());
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return path;
    }

    std::shared_ptr<media::MediaElem> Element(const Tone& tone, uint32_t dbId, sfs::path* made = nullptr) {
        const sfs::path path = MakeTone(tone.freq, tone.seconds, tone.channels, tone.rate);
        if (made)
            *made = path;
        auto elem = karbis_schedule_test::MarkedElem(text::UTF8_UTF16(path.string()), tone.seconds, tone.startThis,
                                                     tone.startNext);
        elem->GetMarking()->SetFreq(uint32_t(tone.rate));
        elem->SetDbId(dbId);
        elem->SetPlanDuration(uint32_t(tone.seconds));
        return elem;
    }

    // One element a tone, ids 100, 101, …; their files in `files`.
    std::vector<std::shared_ptr<media::MediaElem>> Elements(const std::vector<Tone>& tones, std::vector<sfs::path>& files) {
        std::vector<std::shared_ptr<media::MediaElem>> elems;
        for (size_t i = 0; i < tones.size(); ++i) {
            sfs::path made;
            elems.push_back(Element(tones[i], uint32_t(100 + i), &made));
            files.push_back(made);
        }
        return elems;
    }

private:
    static inline int _counter = 0;
    sfs::path _dir;
    int _files = 0;
};

// Element ids of live channels in the reports: this plus the channel's number.
constexpr uint32_t kChannelElem = 9000;

// What the player reported: events 6 and 7 in order.
struct Reported {
    uint32_t id = 0;
    uint64_t blockId = 0;
    uint32_t elemDbId = 0;
    DateTime::Time playTime;
    std::optional<int64_t> planStart;
    std::optional<std::wstring> blockIdText;
    std::optional<int64_t> blockTime;
    std::optional<uint32_t> playSize;
};

class Events {
public:
    void Attach(VexoPlayer::Brain& brain) {
        for (uint32_t id : {VexoPlayer::EventIds::ElemToPlayer, VexoPlayer::EventIds::PlayingFinishedElem})
            brain.AddEventHandler(id, [this, id](const Sync::Event& event) {
                std::shared_ptr<VexoPlayer::PlayerElement> elem;
                if (const auto* started = dynamic_cast<const VexoPlayer::ElemToPlayerEvent*>(&event))
                    elem = started->Element;
                if (const auto* done = dynamic_cast<const VexoPlayer::PlayingFinishedElemPlayerEvent*>(&event))
                    elem = done->Element;
                if (!elem)
                    return;
                Reported r;
                if (const auto& channel = elem->GetRetrChannel()) {
                    // A live channel's element: its number stands for the element.
                    r.id = id;
                    r.elemDbId = kChannelElem + uint32_t(channel->Number);
                    if (const auto& log = elem->GetElemPlayLogInfo())
                        r.playTime = id == VexoPlayer::EventIds::ElemToPlayer ? log->PlayTime : log->PlayFinished;
                    std::lock_guard<std::mutex> lock(_mutex);
                    _list.push_back(r);
                    return;
                }
                if (!elem->GetElem() || !elem->GetBlock())
                    return;
                r.id = id;
                r.blockId = elem->GetBlock()->GetDbId();
                r.elemDbId = elem->GetElem()->GetDbId();
                if (const auto& log = elem->GetElemPlayLogInfo()) {
                    r.playTime = log->PlayTime;
                    r.planStart = log->ElemPlanStartTime;
                    r.blockIdText = log->BlockId;
                    r.blockTime = log->BlockTime;
                    r.playSize = log->PlaySize;
                }
                std::lock_guard<std::mutex> lock(_mutex);
                _list.push_back(r);
            });
    }
    std::vector<Reported> List() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _list;
    }
    std::vector<Reported> Of(uint32_t id) const {
        std::vector<Reported> out;
        for (const Reported& r : List())
            if (r.id == id)
                out.push_back(r);
        return out;
    }
    bool WaitStarted(size_t n) const {
        return karbis_test::WaitUntil([&] { return Of(VexoPlayer::EventIds::ElemToPlayer).size() >= n; }, kWait);
    }
    bool WaitFinished(size_t n) const {
        return karbis_test::WaitUntil([&] { return Of(VexoPlayer::EventIds::PlayingFinishedElem).size() >= n; },
                                      kWait);
    }

private:
    mutable std::mutex _mutex;
    std::vector<Reported> _list;
};

// A harness of the whole player: processor mode off, a render on the ALSA file PCM, events recorded.
HarnessOptions PlayerOptions(const std::vector<JSON::Value>& blocks, DateTime::Time day, Events& events,
                             const JSON::Value* moreReplies = nullptr) {
    karbis_test::ProcessLog()->Clear();  // the records read are this run's
    HarnessOptions options;
    options.testMode = false;
    options.scenarioA = options.scenarioB = Scenario(blocks, day, moreReplies);
    options.internalParameters = [](VexoPlayer::PlayerInternalParameters& params) {
        params = render_test_util::Record(
            {render_test_util::Device(L"Dev 1", L"karbis_player_out", VexoPlayer::DeviceRole::Program)});
        params.Advanced.ScheduleParameters.UseLocalNetwork = true;
    };
    options.beforeStart = [&events](VexoPlayer::Brain& brain) { events.Attach(brain); };
    return options;
}

// The player's state chunk for web clients, its payload as text.
std::string StateChunkText(ScheduleBrainHarness& h) {
    const std::vector<uint8_t> chunk = h.Brain().FindController<VexoPlayer::PlayerController>(6)->MakePlayerStateChunk();
    return chunk.size() < 8 ? std::string() : std::string(chunk.begin() + 8, chunk.end());
}

TEST(SchedulePlayback, ElementsStartWhereThePreviousStartNextPointIsAndAreReported) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    Fixture fx;
    const std::vector<Tone> tones = {{500}, {1000}, {1500}, {2000}};
    std::vector<sfs::path> files;
    const std::vector<std::shared_ptr<media::MediaElem>> elems = fx.Elements(tones, files);
    // A roll-in of 81 samples: the play log's length is truncated to 3998 ms.
    elems[3]->GetMarking()->SetRollIn(81.0 / 48000.0);
    const DateTime::Time begin(DateTime::Now().Ns() + 10 * kSecNs);
    auto block = karbis_schedule_test::Block(501, elems);
    Events events;
    render_test_util::OutputFile out("KARBIS_PLAYER_OUT_FILE", fx.Dir() / "out.raw");
    ScheduleBrainHarness h(PlayerOptions({ServiceBlock(block, begin)}, begin.DayStartLocal(), events));
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(WaitCaptured(h, files));
    ASSERT_TRUE(events.WaitFinished(tones.size())) << PlayerRecords();

    // Start-this of each meets start-next of the one before: 4 s - 2 s - 0.5 s = 1.5 s apart.
    const std::map<double, double> onsets = Onsets(out.Path(), {500, 1000, 1500, 2000});
    ASSERT_EQ(onsets.size(), 4u) << "peak dB " << render_test_util::SoxPeakDb(out.Path(), 48000, 2, 0.0) << " size "
                                 << out.Size() << "\n" << PlayerRecords();
    for (size_t i = 1; i < tones.size(); ++i) {
        SCOPED_TRACE(i);
        const double expected =
            tones[i - 1].seconds - tones[i - 1].startNext - tones[i].startThis;
        EXPECT_NEAR(onsets.at(tones[i].freq) - onsets.at(tones[i - 1].freq), expected, 480.0 / 48000.0);
    }

    // 6 before 7 for each element, the starts in schedule order, with their play-log members.
    const std::vector<Reported> all = events.List();
    const std::vector<Reported> started = events.Of(VexoPlayer::EventIds::ElemToPlayer);
    ASSERT_EQ(started.size(), 4u);
    for (size_t i = 0; i < started.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(started[i].elemDbId, 100 + i);
        EXPECT_EQ(started[i].blockIdText.value_or(L""), L"501");
        EXPECT_TRUE(started[i].planStart.has_value());
        EXPECT_FALSE(started[i].playTime.IsZero());
        // The marked length in milliseconds, truncated.
        EXPECT_EQ(started[i].playSize.value_or(0), i == 3 ? 3998u : 4000u);
        const auto six = std::find_if(all.begin(), all.end(), [&](const Reported& r) {
            return r.id == VexoPlayer::EventIds::ElemToPlayer && r.elemDbId == 100 + i;
        });
        const auto seven = std::find_if(all.begin(), all.end(), [&](const Reported& r) {
            return r.id == VexoPlayer::EventIds::PlayingFinishedElem && r.elemDbId == 100 + i;
        });
        ASSERT_NE(seven, all.end());
        EXPECT_LT(six - all.begin(), seven - all.begin());
        if (i > 0) {
            EXPECT_NEAR(SecondsBetween(started[i - 1].playTime, started[i].playTime), 1.5, 0.011);
        }
    }
    // The first element starts at the block's time, the plan of the others follows the marks.
    EXPECT_NEAR(SecondsBetween(begin, started[0].playTime), 0.0, 0.15);
    // The block's own time in milliseconds, as the service sent it.
    EXPECT_EQ(*started[0].planStart,
              LocalMs(begin.DayStartLocal()) + std::llround(block->GetPlannedBlockBeginSec() * 1000.0));
}

TEST(SchedulePlayback, MonoAndOtherRateFilesAreHeardOnTheStereoProgramme) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    Fixture fx;
    Tone mono{500};
    mono.channels = 1;
    Tone otherRate{1000};
    otherRate.rate = 44100;
    Tone plain{1500};
    const std::vector<Tone> tones = {mono, otherRate, plain};
    std::vector<sfs::path> files;
    const std::vector<std::shared_ptr<media::MediaElem>> elems = fx.Elements(tones, files);
    const DateTime::Time begin(DateTime::Now().Ns() + 10 * kSecNs);
    auto block = karbis_schedule_test::Block(502, elems);
    Events events;
    render_test_util::OutputFile out("KARBIS_PLAYER_OUT_FILE", fx.Dir() / "out.raw");
    ScheduleBrainHarness h(PlayerOptions({ServiceBlock(block, begin)}, begin.DayStartLocal(), events));
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(WaitCaptured(h, files));
    ASSERT_TRUE(events.WaitFinished(tones.size())) << PlayerRecords();
    // Each is heard, one after the other as their marks place them.
    const std::map<double, double> onsets = Onsets(out.Path(), {500, 1000, 1500});
    ASSERT_EQ(onsets.size(), 3u) << PlayerRecords();
    for (size_t i = 1; i < tones.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(onsets.at(tones[i].freq) - onsets.at(tones[i - 1].freq), 1.5, 480.0 / 48000.0);
    }
}

// The element's start as event 6 reported it, or zero.
DateTime::Time StartOf(const Events& events, uint32_t elemDbId) {
    for (const Reported& r : events.Of(VexoPlayer::EventIds::ElemToPlayer))
        if (r.elemDbId == elemDbId)
            return r.playTime;
    return DateTime::Time();
}

using schedule_store_test_util::PushBlockChange;

TEST(SchedulePlayback, FixedStartTimeOfThePlayedElementAnchorsTheNextOne) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    Fixture fx;
    const DateTime::Time t0 = DateTime::Now();
    // Element 2 of a block that began 20 s ago started 6 s ago (the stored last played element):
    // element 3 follows at its start-next point, 20 - 2 - 0.5 s after that start.
    std::vector<sfs::path> files(3);
    auto block = karbis_schedule_test::Block(
        601, {fx.Element({500, 20, 0, 2}, 100, &files[0]), fx.Element({1000, 20, 0, 2}, 101, &files[1]),
              fx.Element({1500, 3, 0.5, 0}, 102, &files[2])});
    const DateTime::Time blockTime(t0.Ns() - 20 * kSecNs);
    const DateTime::Time fixed(t0.Ns() - 6 * kSecNs);
    const JSON::Value service = ServiceBlock(block, blockTime);
    Events events;
    HarnessOptions options = PlayerOptions({service}, blockTime.DayStartLocal(), events);
    const uint32_t secondId = block->GetMediaElem(1)->GetInBlockId();
    options.playerState = [&](VexoPlayer::PlayerState& state) {
        VexoPlayer::StartTimeFixInfo last;
        last.ScheduleId = 5;
        last.Date = blockTime.DayStartLocal();
        last.StartTime = fixed;
        last.BlockId = 601;
        last.ElemInBlockId = secondId;
        state.LastPlayedElem = last;
    };
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(WaitCaptured(h, files));
    ASSERT_TRUE(events.WaitStarted(1)) << PlayerRecords();
    const std::vector<Reported> started = events.Of(VexoPlayer::EventIds::ElemToPlayer);
    EXPECT_EQ(started.front().elemDbId, 102u);
    EXPECT_NEAR(SecondsBetween(fixed, started.front().playTime), 17.5, 0.15);
}

// Milliseconds of the local day of a "%H:%M:%S.mmm" text; -1 when it is not of that form.
int64_t DayMs(const std::wstring& text) {
    unsigned h = 0, m = 0, sec = 0, ms = 0;
    wchar_t rest = 0;
    if (text.size() != 12 || swscanf(text.c_str(), L"%2u:%2u:%2u.%3u%lc", &h, &m, &sec, &ms, &rest) != 4)
        return -1;
    return ((int64_t(h) * 60 + m) * 60 + sec) * 1000 + ms;
}

int64_t DayMs(DateTime::Time t) {
    return (LocalMs(t) % 86400000 + 86400000) % 86400000;
}

// Where each logged gap ends, in milliseconds of the local day.
std::vector<int64_t> GapEnds() {
    std::vector<int64_t> ends;
    for (const std::wstring& record : ScheduleBrainHarness::Records(L"PlayerController::Gap: from"))
        if (const size_t at = record.rfind(L" to "); at != std::wstring::npos)
            ends.push_back(DayMs(record.substr(at + 4)));
    return ends;
}

TEST(SchedulePlayback, BlockWaitsForItsEarliestStart) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    Fixture fx;
    const DateTime::Time t0(DateTime::Now().Ns() + 8 * kSecNs);
    std::vector<sfs::path> files(2);
    auto first = karbis_schedule_test::Block(701, {fx.Element({500, 2, 0, 0}, 100, &files[0])});
    auto second = karbis_schedule_test::Block(702, {fx.Element({1000, 2, 0, 0}, 101, &files[1])});
    second->SetDeltaTimeMinSec(-1.0);  // earliest start 1 s before its time: 5 s after the first block
    Events events;
    ScheduleBrainHarness h(PlayerOptions(
        {ServiceBlock(first, t0), ServiceBlock(second, DateTime::Time(t0.Ns() + 6 * kSecNs))}, t0.DayStartLocal(),
        events));
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(WaitCaptured(h, files));
    ASSERT_TRUE(events.WaitStarted(2)) << PlayerRecords();
    const DateTime::Time a = StartOf(events, 100), b = StartOf(events, 101);
    EXPECT_NEAR(SecondsBetween(t0, a), 0.0, 0.15);
    // Not at the first one's end (2 s), not at its own time (6 s), at its earliest start.
    EXPECT_NEAR(SecondsBetween(t0, b), 5.0, 0.15);
    // A gap before each block, ending where that block begins. A file captured after its gap was
    // first seen splits the gap, so there may be more records; none ends at the block's own time.
    const std::vector<int64_t> ends = GapEnds();
    const auto endsAt = [&](DateTime::Time t) {
        return std::any_of(ends.begin(), ends.end(), [&](int64_t end) { return std::abs(end - DayMs(t)) <= 20; });
    };
    EXPECT_TRUE(endsAt(t0)) << PlayerRecords();
    EXPECT_TRUE(endsAt(DateTime::Time(t0.Ns() + 5 * kSecNs))) << PlayerRecords();
    EXPECT_FALSE(endsAt(DateTime::Time(t0.Ns() + 6 * kSecNs))) << PlayerRecords();
}

// A fresh appliance whose sound card is missing keeps only its web PFL output, which does not
// pull the programme: its timeline stands still while the wall clock runs on, and the player ties
// them again every few passes. Without a schedule that is one gap up to the next hour, logged
// once (it used to be taken for a new gap whenever the hour's frame had moved by a second).
TEST(SchedulePlayback, AGapIsLoggedOnceWhileNothingPullsTheProgramme) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    Events events;
    HarnessOptions options = PlayerOptions({}, DateTime::Now().DayStartLocal(), events);
    options.internalParameters = [](VexoPlayer::PlayerInternalParameters& params) {
        auto web = std::make_shared<VexoPlayer::WebSocketDeviceParameters>();
        web->UserName = L"WEB PFL";
        web->AudioDeviceName = L"web_pfl";
        web->Role = VexoPlayer::DeviceRole::WebPfl;
        params = render_test_util::Record(
            {render_test_util::Device(L"Dev 1", L"karbis_no_such_pcm", VexoPlayer::DeviceRole::Program), web});
        params.Advanced.ScheduleParameters.UseLocalNetwork = true;
    };
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    const auto gaps = [] { return ScheduleBrainHarness::Records(L"PlayerController::Gap: from").size(); };
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return gaps() >= 1; }, kWait)) << PlayerRecords();
    // An absence is watched over a bounded window: the fault logged the gap again every 1.2 s
    // (a slower machine only makes the standing timeline drift from the clock sooner).
    EXPECT_FALSE(karbis_test::WaitUntil([&] { return gaps() >= 2; }, std::chrono::seconds(2))) << PlayerRecords();
    EXPECT_EQ(ScheduleBrainHarness::Records(L"PlayerController::Gap: no gap filler content").size(), 1u);
}

// A block that arrives inside a gap already logged splits it: the part before the block and the
// part after it are gaps of their own (logged, and given the filler channel where one is set).
TEST(SchedulePlayback, BlockArrivingInsideAGapSplitsItIntoGapsOfTheirOwn) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    Fixture fx;
    const DateTime::Time now = DateTime::Now();
    const DateTime::Time arriving(now.Ns() + 20 * kSecNs), later(now.Ns() + 40 * kSecNs);
    std::vector<sfs::path> files(2);
    auto inside = karbis_schedule_test::Block(711, {fx.Element({500, 2, 0, 0}, 100, &files[0])});
    auto last = karbis_schedule_test::Block(712, {fx.Element({1000, 2, 0, 0}, 101, &files[1])});
    Events events;
    ScheduleBrainHarness h(PlayerOptions({ServiceBlock(last, later)}, now.DayStartLocal(), events));
    ASSERT_TRUE(h.Started());
    const auto gaps = [] { return ScheduleBrainHarness::Records(L"PlayerController::Gap: from").size(); };
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return gaps() >= 1; }, kWait)) << PlayerRecords();
    const size_t before = gaps();
    ASSERT_TRUE(PushBlockChange(h, ServiceBlock(inside, arriving), L"Created"));
    ASSERT_TRUE(events.WaitStarted(1)) << PlayerRecords();
    EXPECT_EQ(events.Of(VexoPlayer::EventIds::ElemToPlayer)[0].elemDbId, 100u);
    EXPECT_NEAR(SecondsBetween(arriving, StartOf(events, 100)), 0.0, 0.15);
    // Before the arriving block and after it.
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return gaps() >= before + 2; }, kWait)) << PlayerRecords();
}

TEST(SchedulePlayback, LateBlockFoundByTimeWhilePlayingNeedsTheNoLateFlag) {
    struct Row {
        uint32_t flags;
        uint32_t expectedNext;  // element that follows the playing one
        double after;           // seconds after the playing one's start
    };
    for (const Row& row : {Row{0, 102, 10.0}, Row{0x01, 101, 8.0}}) {
        SCOPED_TRACE(row.flags);
        karbis_test::ZoneGuard zone("Europe/Berlin");
        Fixture fx;
        const DateTime::Time t0(DateTime::Now().Ns() + 8 * kSecNs);
        std::vector<sfs::path> files(3);
        // A plays 8 s; B's time passes while A plays; C comes 10 s after A's start.
        auto a = karbis_schedule_test::Block(801, {fx.Element({500, 8, 0, 0}, 100, &files[0])});
        auto b = karbis_schedule_test::Block(802, {fx.Element({1000, 2, 0, 0}, 101, &files[1])}, row.flags);
        auto c = karbis_schedule_test::Block(803, {fx.Element({1500, 2, 0, 0}, 102, &files[2])});
        const JSON::Value serviceA = ServiceBlock(a, t0);
        Events events;
        ScheduleBrainHarness h(PlayerOptions({serviceA, ServiceBlock(b, DateTime::Time(t0.Ns() + 3 * kSecNs)),
                                              ServiceBlock(c, DateTime::Time(t0.Ns() + 10 * kSecNs))},
                                             t0.DayStartLocal(), events));
        ASSERT_TRUE(h.Started());
        ASSERT_TRUE(WaitCaptured(h, files));
        ASSERT_TRUE(events.WaitStarted(1)) << PlayerRecords();
        // A's block goes from the schedule while it plays: what follows is looked for by time.
        ASSERT_TRUE(PushBlockChange(h, serviceA, L"Deleted"));
        ASSERT_TRUE(events.WaitStarted(2)) << PlayerRecords();
        const std::vector<Reported> started = events.Of(VexoPlayer::EventIds::ElemToPlayer);
        EXPECT_EQ(started[1].elemDbId, row.expectedNext) << PlayerRecords();
        EXPECT_NEAR(SecondsBetween(started[0].playTime, started[1].playTime), row.after, 0.15);
    }
}

TEST(SchedulePlayback, ElementThatCannotBeOpenedIsMarkedInvalidAndTheNextPlays) {
    // NoBlockId: a file gone in a block without a database id, which gives the element no key
    // in the list of invalid items; that it could not be marked is said.
    enum class Damage { Missing, Corrupt, NoBlockId };
    for (const Damage damage : {Damage::Missing, Damage::Corrupt, Damage::NoBlockId}) {
        SCOPED_TRACE(int(damage));
        karbis_test::ZoneGuard zone("Europe/Berlin");
        Fixture fx;
        const DateTime::Time t0(DateTime::Now().Ns() + 8 * kSecNs);
        std::vector<sfs::path> files(3);
        auto block = karbis_schedule_test::Block(
            damage == Damage::NoBlockId ? 0 : 901,
            {fx.Element({500, 2, 0, 0}, 100, &files[0]), fx.Element({1000, 2, 0, 0}, 101, &files[1]),
             fx.Element({1500, 2, 0, 0}, 102, &files[2])});
        Events events;
        ScheduleBrainHarness h(PlayerOptions({ServiceBlock(block, t0)}, t0.DayStartLocal(), events));
        ASSERT_TRUE(h.Started());
        ASSERT_TRUE(WaitCaptured(h, files));
        // The keeper has accepted the file; what the player opens is then gone or damaged.
        auto* keeper = h.Brain().FindController<VexoPlayer::FileKeeperController>(9)->GetFileKeeper();
        const std::wstring orig = text::UTF8_UTF16(files[1].string());
        for (const sfs::path& path : {files[1], sfs::path(text::UTF16_UTF8(keeper->GetFilePathByOrigPath(orig)))}) {
            if (damage != Damage::Corrupt) {
                sfs::remove(path);
            } else {
                std::FILE* f = std::fopen(path.c_str(), "wb");
                ASSERT_NE(f, nullptr);
                for (int i = 0; i < 4096; ++i)
                    std::fputc((i * 7919) & 0xff, f);
                std::fclose(f);
            }
        }
        if (damage == Damage::NoBlockId) {
            const std::wstring said =
                L"PlayerController::Preload: Invalid schedule items was not added to list of invalid items";
            EXPECT_TRUE(karbis_test::WaitUntil([&] {
                const std::vector<std::wstring> texts = karbis_test::ProcessLog()->Texts();
                return std::find(texts.begin(), texts.end(), said) != texts.end();
            })) << PlayerRecords();
            continue;
        }
        ASSERT_TRUE(events.WaitFinished(2)) << PlayerRecords();
        const std::vector<Reported> started = events.Of(VexoPlayer::EventIds::ElemToPlayer);
        ASSERT_EQ(started.size(), 2u);
        EXPECT_EQ(started[1].elemDbId, 102u);
        // The failed element is no chain point: the third follows the first at once.
        EXPECT_NEAR(SecondsBetween(started[0].playTime, started[1].playTime), 2.0, 0.011);
        bool invalid = false;
        const uint32_t inBlock = block->GetMediaElem(1)->GetInBlockId();
        h.Brain().DoVoidFuncSync([&] {
            invalid = h.Schedule()->GetBlockIdxMthr().IsScheduleItemInvalid(
                VexoPlayer::FixStartTimeKey(t0.DayStartLocal(), 901, inBlock));
        });
        EXPECT_TRUE(invalid);
    }
}


TEST(SchedulePlayback, PlayControlSetNextAndManualLoadFollowTheModeAndShowInTheQueue) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    Fixture fx;
    const DateTime::Time t0(DateTime::Now().Ns() + 6 * kSecNs);
    std::vector<sfs::path> files(4);
    auto block = karbis_schedule_test::Block(
        1001, {fx.Element({500, 30, 0, 0}, 100, &files[0]), fx.Element({1000, 4, 0, 0}, 101, &files[1]),
               fx.Element({1500, 4, 0, 0}, 102, &files[2]), fx.Element({2000, 4, 0, 0}, 103, &files[3])});
    block->SetName(L"Morning");
    Events events;
    HarnessOptions options = PlayerOptions({ServiceBlock(block, t0)}, t0.DayStartLocal(), events);
    options.playerState = [](VexoPlayer::PlayerState& state) { state.PlayMode = VexoPlayer::PlayMode::Manual; };
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    auto* player = h.Brain().FindController<VexoPlayer::PlayerController>(6);
    ASSERT_NE(player, nullptr);

    // The modes' answers to play control.
    struct Row {
        const wchar_t* mode;
        bool answers;
    };
    for (const Row& row : {Row{L"Auto", false}, Row{L"Live", true}, Row{L"Manual", true}}) {
        SCOPED_TRACE(text::UTF16_UTF8(row.mode));
        ASSERT_TRUE(player->SetPlayMode(row.mode));
        if (row.answers)
            continue;  // a start or stop now would act on the schedule; below
        EXPECT_FALSE(player->StartPlay());
        EXPECT_FALSE(player->StopPlay());
        EXPECT_EQ(ScheduleBrainHarness::Records(L"Player in auto mode").size(), 2u);
    }
    ASSERT_TRUE(WaitCaptured(h, files));

    // "Manual": the first element is queued at its time but waits for StartPlay.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return player->GetPlayerQueue().size() == 1; }, kWait));
    EXPECT_FALSE(player->IsPlayStarted());
    EXPECT_TRUE(events.Of(VexoPlayer::EventIds::ElemToPlayer).empty());
    ASSERT_TRUE(player->StartPlay());
    ASSERT_TRUE(events.WaitStarted(1));
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return player->IsPlayStarted(); }, kWait));

    // SetNext: both failures, then the fourth element in place of the second.
    EXPECT_FALSE(player->SetNext(4242, 1));
    EXPECT_EQ(ScheduleBrainHarness::Records(L"PreloadNext failed, NextItems list is empty").size(), 1u);
    const uint32_t third = block->GetMediaElem(2)->GetInBlockId(), fourth = block->GetMediaElem(3)->GetInBlockId();
    sfs::remove(files[2]);
    auto* keeper = h.Brain().FindController<VexoPlayer::FileKeeperController>(9)->GetFileKeeper();
    sfs::remove(text::UTF16_UTF8(keeper->GetFilePathByOrigPath(text::UTF8_UTF16(files[2].string()))));
    EXPECT_FALSE(player->SetNext(1001, third));
    EXPECT_EQ(ScheduleBrainHarness::Records(L"SetNext: PreloadNext failed; block").size(), 1u);
    ASSERT_TRUE(player->SetNext(1001, fourth));
    player->SetManualLoad(1001, fourth, true);
    std::vector<RestApi::PlayerQueueItem> queue;
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] {
            queue = player->GetPlayerQueue();
            return queue.size() == 2 && queue[1].DbId == 103 && queue[1].IsManualLoad;
        },
        kWait));
    EXPECT_EQ(queue[0].DbId, 100u);
    EXPECT_TRUE(queue[0].IsPlaying);
    EXPECT_FALSE(queue[1].IsPlaying);
    EXPECT_EQ(queue[0].BlockDbId, 1001u);
    EXPECT_EQ(queue[0].BlockName, L"Morning");
    EXPECT_EQ(queue[0].Duration, 30.0);
    // Local times of day with milliseconds: the start is the reported play time.
    const DateTime::Time played = StartOf(events, 100);
    EXPECT_NEAR(double(DayMs(queue[0].Start)), double(DayMs(played)), 30.0) << text::UTF16_UTF8(queue[0].Start);
    EXPECT_NEAR(double(DayMs(queue[0].Stop)), double(DayMs(DateTime::Time(played.Ns() + 30 * kSecNs))), 30.0);
    EXPECT_GE(DayMs(queue[0].BlockTime), 0) << text::UTF16_UTF8(queue[0].BlockTime);

    // StopPlay fades the playing element out: it finishes and nothing plays.
    ASSERT_TRUE(player->StopPlay());
    ASSERT_TRUE(events.WaitFinished(1));
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return !player->IsPlayStarted(); }, kWait));
    // StartPlay: the set element now.
    ASSERT_TRUE(player->StartPlay());
    ASSERT_TRUE(events.WaitStarted(2));
    EXPECT_EQ(events.Of(VexoPlayer::EventIds::ElemToPlayer)[1].elemDbId, 103u);
}

TEST(SchedulePlayback, ScheduleSwitchAndServiceBlocksDuringPlayKeepThePlayingElement) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    Fixture fx;
    const DateTime::Time t0(DateTime::Now().Ns() + 6 * kSecNs);
    std::vector<sfs::path> files(3);
    auto block = karbis_schedule_test::Block(
        1101, {fx.Element({500, 15, 0, 0}, 100, &files[0]), fx.Element({1000, 2, 0, 0}, 101, &files[1]),
               fx.Element({1500, 2, 0, 0}, 102, &files[2])});
    // The first element outlasts the steps before the switch also on a busy machine: were it to end
    // first, the next one would start before the switch drops it.
    Events events;
    HarnessOptions options = PlayerOptions({ServiceBlock(block, t0)}, t0.DayStartLocal(), events);
    const auto base = options.internalParameters;
    options.internalParameters = [base](VexoPlayer::PlayerInternalParameters& params) {
        base(params);
        params.Advanced.PreloadTimeMs = 20000;  // all three queued at once
    };
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    auto* player = h.Brain().FindController<VexoPlayer::PlayerController>(6);
    ASSERT_TRUE(WaitCaptured(h, files));
    ASSERT_TRUE(events.WaitStarted(1));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return player->GetPlayerQueue().size() == 3; }, kWait));

    // Event 25: the service's block replaces the one under every queued pointer.
    auto replacement = std::shared_ptr<media::MediaElemsBlock>(block->Clone());
    replacement->SetDbId(2101);
    auto created = std::make_shared<VexoPlayer::NewBlockCreatedOnServerEvent::BlockMap>();
    (*created)[1101] = replacement;
    h.Brain().FireAsyncEvent(std::make_shared<VexoPlayer::NewBlockCreatedOnServerEvent>(created));
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] {
            const auto queue = player->GetPlayerQueue();
            return queue.size() == 3 && std::all_of(queue.begin(), queue.end(), [](const auto& item) {
                       return item.BlockDbId == 2101;
                   });
        },
        kWait));

    // A schedule switch (10, 9) drops what is queued; the playing element plays to its end.
    const auto current = std::dynamic_pointer_cast<const VexoPlayer::PlayerParametersValue>(
        h.Brain().GetStorageProxy()->GetAnyTypeValue(VexoPlayer::PlayerParametersTypeId));
    auto updated = std::make_shared<VexoPlayer::PlayerParametersValue>(*current);
    updated->ScheduleId = 7;
    h.Brain().GetStorageProxy()->SetAnyTypeValue(VexoPlayer::PlayerParametersTypeId, updated,
                                                 Storage::OperationInfo::CreateSystem(L"TestParameters"));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return player->GetPlayerQueue().size() == 1; }, kWait));
    EXPECT_TRUE(player->GetPlayerQueue()[0].IsPlaying);
    ASSERT_TRUE(events.WaitFinished(1));
    const std::vector<Reported> finished = events.Of(VexoPlayer::EventIds::PlayingFinishedElem);
    EXPECT_EQ(finished[0].elemDbId, 100u);
    EXPECT_EQ(finished[0].blockId, 2101u);  // event 7 carries the replaced block
    EXPECT_GE(SecondsBetween(StartOf(events, 100), DateTime::Now()), 14.5);
    const std::vector<Reported> started = events.Of(VexoPlayer::EventIds::ElemToPlayer);
    EXPECT_EQ(started.size(), 1u) << "second started: " << (started.size() > 1 ? started[1].elemDbId : 0u) << "\n"
                                  << PlayerRecords();
}


// The service's gap-filler settings (one window over the whole day, category "Pop") and the
// filler elements of that category.
JSON::Value GapFillerReplies(const std::vector<std::shared_ptr<media::MediaElem>>& elems) {
    JSON::Value settings;
    settings[L"CommonSettings"][L"UseContentIfGapMoreThanSecs"] = 100000;
    settings[L"CommonSettings"][L"ContentCrop"] = false;
    JSON::Value& window = settings[L"GapFiller"][0UL];
    window[L"Day"] = 0u;
    window[L"Time"] = 0u;
    window[L"Size"] = 24u * 3600000u;
    window[L"Categories"][0UL][L"Id"] = 3u;
    window[L"Categories"][0UL][L"Name"] = L"Pop";
    window[L"Categories"][0UL][L"Type"] = 3u;
    settings[L"ContentFiller"].SetTypeArray();
    JSON::Value replies;
    JSON::Value& rule = replies[L"select_settings_by_key"][0UL];
    rule[L"when"][L"key"] = L"schedule\\5\\GAP_FILLER.json";
    rule[L"members"][L"type"] = L"TextSettings";
    rule[L"members"][L"key"] = L"schedule\\5\\GAP_FILLER.json";
    rule[L"members"][L"time_stamp"] = 10u;
    rule[L"members"][L"text_data"] = settings.GetString();
    JSON::Value& list = replies[L"select_db_elems_from_category_by_cat_ids"][L"members"][L"db_elems"];
    list.SetTypeArray();
    for (size_t i = 0; i < elems.size(); ++i) {
        JSON::Value json;
        elems[i]->GetToJson(json);
        list[i][L"elem_id"] = elems[i]->GetDbId();
        list[i][L"time_stamp"] = 1u;
        list[i][L"deleted"] = false;
        list[i][L"elem_json"] = json.GetString();
    }
    return replies;
}

TEST(SchedulePlayback, EmptyHourIsFilledFromTheGapFillerUpToTheHour) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    Fixture fx;
    std::vector<std::shared_ptr<media::MediaElem>> fillers;
    for (uint32_t id : {201u, 202u}) {
        auto elem = fx.Element({id == 201 ? 700.0 : 900.0, 3, 0, 0}, id);
        elem->SetPhonoType(static_cast<media::PhonoElemType>(3));
        auto metadata = media::CreateMediaMetadataObject();
        metadata->AddPredefinedAttrValue(media::PredefinedAttribute::Categories,
                                         std::make_shared<media::UserAttributeValue>(3u, L"Pop"));
        elem->SetMetadata(metadata);
        fillers.push_back(elem);
    }
    const JSON::Value replies = GapFillerReplies(fillers);
    const DateTime::Time now = DateTime::Now();
    Events events;
    // No block at all in the schedule: the gap runs to the next hour.
    ScheduleBrainHarness h(PlayerOptions({}, now.DayStartLocal(), events, &replies));
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(events.WaitStarted(2)) << PlayerRecords();
    const std::vector<Reported> started = events.Of(VexoPlayer::EventIds::ElemToPlayer);
    EXPECT_TRUE(started[0].elemDbId == 201 || started[0].elemDbId == 202);
    EXPECT_TRUE(started[1].elemDbId == 201 || started[1].elemDbId == 202);
    // The second filler follows the first at its start-next point (its end here).
    EXPECT_NEAR(SecondsBetween(started[0].playTime, started[1].playTime), 3.0, 0.011);

    // The gap's context: this player's filler block begins at the gap, ends at the hour.
    VexoPlayer::ScheduleController::BlockList blocks;
    h.Schedule()->GetScheduleBlocksByTime(blocks, DateTime::Time(now.Ns() - 3600 * kSecNs),
                                          DateTime::Time(now.Ns() + 3600 * kSecNs));
    const auto filler = std::find_if(blocks.begin(), blocks.end(),
                                     [](const auto& b) { return b->GetBlock()->GetName() == L"AUTO BLOCK"; });
    ASSERT_NE(filler, blocks.end());
    const auto& block = (*filler)->GetBlock();
    EXPECT_EQ(block->GetFillerOwnerId(), karbis_schedule_harness::kPlayerId);
    const DateTime::Time first = started[0].playTime;
    const double gapBegin = double(first.Ns() - first.DayStartLocal().Ns()) / 1e9;
    EXPECT_NEAR(block->GetPlannedBlockBeginSec(), gapBegin, 1.0);
    const double hourEnd = double(first.NextHourStart().Ns() - first.DayStartLocal().Ns()) / 1e9;
    EXPECT_NEAR(block->GetPlannedBlockBeginSec() + block->GetPlannedBlockDurationSec(), hourEnd, 1.0);
    EXPECT_GE(block->GetMediaElemsSize(), 2u);
}


// Channel 1 on the emulation capture "Sinus", and the emulation family searched first.
void WithSinusChannel(HarnessOptions& options) {
    auto channel = std::make_shared<VexoPlayer::RetransmissionChannel>();
    channel->UserName = L"Live 1";
    channel->Number = 1;
    channel->Type = VexoPlayer::AudioDeviceType::SoundCardChannel;
    channel->Device = L"Sinus";
    auto channels = std::make_shared<VexoPlayer::RetransmissionChannelsValue>();
    channels->Channels = {channel};
    options.extraValues.push_back({VexoPlayer::RetransmissionChannelsTypeId, channels});
    const auto attach = options.beforeStart;
    options.beforeStart = [attach](VexoPlayer::Brain& brain) {
        attach(brain);
        brain.FindController<VexoPlayer::PlayerController>(6)->SetDeviceDriverOrder(
            {media::AudioDriverType::Emulation, media::AudioDriverType::Platform});
    };
}

TEST(SchedulePlayback, GapWithoutFillerContentPutsTheRetransmissionChannelOnAirUntilTheBlock) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    Fixture fx;
    const DateTime::Time t0(DateTime::Now().Ns() + 8 * kSecNs);
    std::vector<sfs::path> files(1);
    auto block = karbis_schedule_test::Block(1201, {fx.Element({500, 2, 0, 0}, 100, &files[0])});
    Events events;
    HarnessOptions options = PlayerOptions({ServiceBlock(block, t0)}, t0.DayStartLocal(), events);
    const auto base = options.internalParameters;
    options.internalParameters = [base](VexoPlayer::PlayerInternalParameters& params) {
        base(params);
        params.Advanced.GapFillerParameters.FillGapWithMusicOn = false;
        params.Advanced.GapFillerParameters.FillGapWithRetrOn = true;
        params.Advanced.GapFillerParameters.FillGapWithRetrChan = 0;  // the first channel
        params.Advanced.CrossfadeParameters.RetrFadeOutDurationSec = 0.1;
        // The fade-out is prepared ahead only on a channel that has come fully on air; a start
        // slowed down by a busy machine must not leave the 1 s fade-in still rising when the
        // element is queued and the queue is then held.
        params.Advanced.CrossfadeParameters.RetrFadeInDurationSec = 0.05;
    };
    WithSinusChannel(options);
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    auto* retr = h.Brain().FindController<VexoPlayer::RetransmissionController>(7);
    ASSERT_NE(retr, nullptr);
    // The gap before the block: the channel is on air as the filler.
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] {
            const auto state = retr->GetRetrState();
            return state.Mode == VexoPlayer::ERetrMode::Filler && state.CurrentChannel == 1;
        },
        kWait))
        << PlayerRecords();
    EXPECT_NE(StateChunkText(h).find("\"Retransmission\":{\"Mode\":\"Filler\",\"Channel\":1}"), std::string::npos)
        << StateChunkText(h);
    ASSERT_TRUE(WaitCaptured(h, files));
    // The element is loaded a preload time ahead; then the player's queue is kept busy until
    // well into the element, as a slow machine may keep it. The live channel must have left the
    // air by the audio's own time all the same (its fade is 0.1 s), not when the queue comes to
    // it.
    auto* player = h.Brain().FindController<VexoPlayer::PlayerController>(6);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return !player->GetPlayerQueue().empty(); }, kWait)) << PlayerRecords();
    const auto channel = retr->FindChannel(1);
    ASSERT_NE(channel, nullptr);
    auto heldGain = std::make_shared<std::promise<double>>();
    std::future<double> gain = heldGain->get_future();
    player->RunOnQueue([heldGain, channel, into = DateTime::Time(t0.Ns() + kSecNs * 6 / 10)] {
        while (DateTime::Now().Ns() < into.Ns())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        heldGain->set_value(channel->GetAirGain());
    });
    ASSERT_EQ(gain.wait_for(kWait), std::future_status::ready);
    EXPECT_LT(gain.get(), 0.05) << "the live channel was still on air 0.6 s into the element";
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return !StartOf(events, 100).IsZero(); }, kWait)) << PlayerRecords();
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] { return !events.Of(VexoPlayer::EventIds::PlayingFinishedElem).empty(); }, kWait));
    // Off air when the block's element starts, both times on the programme's clock.
    const std::vector<Reported> finished = events.Of(VexoPlayer::EventIds::PlayingFinishedElem);
    EXPECT_EQ(finished.front().elemDbId, kChannelElem + 1);
    EXPECT_NEAR(SecondsBetween(StartOf(events, 100), finished.front().playTime), 0.0, 0.3);
    EXPECT_EQ(StartOf(events, kChannelElem + 1).IsZero(), false);
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return retr->GetRetrState().Mode == VexoPlayer::ERetrMode::Off; }, kWait));
}


// A block of one retransmission element (id 100) of that many milliseconds on channel 1.
std::shared_ptr<media::MediaElemsBlock> RetrBlock(uint32_t blockId, uint32_t lengthMs) {
    auto retrElem = karbis_schedule_test::RetrElem();
    retrElem->SetDbId(100);
    retrElem->SetPlanDuration(lengthMs);
    auto block = karbis_schedule_test::Block(blockId, {retrElem});
    block->SetRetrChanNum(1);
    return block;
}

TEST(SchedulePlayback, RetransmissionElementPutsItsBlocksChannelOnAirForItsLength) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    Fixture fx;
    // The block must be loaded and its channel ready before its time: a start on a busy machine
    // has taken more than 7 s, so it is planned well beyond that.
    const DateTime::Time t0(DateTime::Now().Ns() + 15 * kSecNs);
    auto block = RetrBlock(1301, 3000);
    Events events;
    HarnessOptions options = PlayerOptions({ServiceBlock(block, t0)}, t0.DayStartLocal(), events);
    WithSinusChannel(options);
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    auto* retr = h.Brain().FindController<VexoPlayer::RetransmissionController>(7);
    ASSERT_TRUE(events.WaitStarted(1)) << PlayerRecords();
    const auto state = retr->GetRetrState();
    EXPECT_EQ(state.Mode, VexoPlayer::ERetrMode::Scheduled);
    EXPECT_EQ(state.CurrentChannel, 1);
    EXPECT_NE(StateChunkText(h).find("\"Retransmission\":{\"Mode\":\"Scheduled\",\"Channel\":1}"), std::string::npos)
        << StateChunkText(h);
    ASSERT_TRUE(events.WaitFinished(1));
    // One element reports it: the schedule's, with its block; 3 s after its start it is off air.
    const std::vector<Reported> all = events.List();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].elemDbId, 100u);
    EXPECT_EQ(all[0].blockIdText.value_or(L""), L"1301");
    EXPECT_NEAR(SecondsBetween(t0, all[0].playTime), 0.0, 0.15);
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return retr->GetRetrState().Mode == VexoPlayer::ERetrMode::Off; }, kWait));
    EXPECT_GE(SecondsBetween(all[0].playTime, DateTime::Now()), 2.8);
}

TEST(SchedulePlayback, RemoteBroadcastingCommandTakesTheChannelOffUnlessItsBlockHoldsIt) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    const struct {
        const char* name;
        uint32_t retrFlags;
        bool held;
    } cases[] = {{"Plain", 0x00, false}, {"Held", 0x20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        const DateTime::Time t0(DateTime::Now().Ns() + 6 * kSecNs);
        // Far longer than the test waits.
        auto block = RetrBlock(1302, 30000);
        block->SetBlockRetrFlags(c.retrFlags);
        Events events;
        HarnessOptions options = PlayerOptions({ServiceBlock(block, t0)}, t0.DayStartLocal(), events);
        WithSinusChannel(options);
        ScheduleBrainHarness h(options);
        ASSERT_TRUE(h.Started());
        auto* retr = h.Brain().FindController<VexoPlayer::RetransmissionController>(7);
        auto* player = h.Brain().FindController<VexoPlayer::PlayerController>(6);
        ASSERT_TRUE(events.WaitStarted(1)) << PlayerRecords();
        ASSERT_EQ(retr->GetRetrState().CurrentChannel, 1);
        // Auto refuses every remote command; the operator's mode lets this one through.
        ASSERT_TRUE(player->SetPlayMode(L"Manual"));
        VexoPlayer::RemoteCmd off;
        off.Type = VexoPlayer::RemoteCmdType::ToBroadcasting;
        off.Chan = 1;
        EXPECT_TRUE(retr->OnRemoteCmd(off));
        if (c.held) {
            EXPECT_TRUE(karbis_test::WaitUntil(
                [&] { return !ScheduleBrainHarness::Records(L"Scheduled retransmission stays on air").empty(); }, kWait));
            EXPECT_EQ(retr->GetRetrState().CurrentChannel, 1);
            EXPECT_EQ(retr->GetRetrState().Mode, VexoPlayer::ERetrMode::Scheduled);
        } else {
            EXPECT_TRUE(
                karbis_test::WaitUntil([&] { return retr->GetRetrState().Mode == VexoPlayer::ERetrMode::Off; }, kWait));
            EXPECT_TRUE(ScheduleBrainHarness::Records(L"Scheduled retransmission stays on air").empty());
        }
    }
}

}  // namespace schedule_playback_test
