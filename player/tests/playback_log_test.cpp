/*
 * Checks the text the playback log writes for a played element, from single field values up to
 * whole day files. FullElement fills the sources of the columns, EnumerateFields turns them into
 * one row, and PlaybackLog appends that row to the file of the current day. The fixture pins the
 * time zone and supplies the clock, so times and file names are the same on any machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "JsonMsg/ElemPlayLogInfo.h"
#include "RecordingDebugLog.h"
#include "fs_test_util.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "media-metadata.h"
#include "playlog/PlaybackLog.h"
#include "playlog/PlaybackLogFields.h"
#include "text/text_conv.h"
#include "zone_guard.h"

namespace playback_log_test {

using VexoPlayer::PlayedElemView;

// Nanoseconds in a second, the unit DateTime::Time is built from here.
constexpr int64_t kSec = DateTime::Time::kNsPerSec;
// 2025-07-24 14:03:25.040 in Berlin (12:03:25.040 UTC).
const DateTime::Time kPlayTime(1753358605LL * kSec + 40000000);

// Owns the three objects a row is made from. Tests change them through these pointers and call
// View again for each row.
struct Played {
    std::shared_ptr<media::MediaElemsBlock> block;
    std::shared_ptr<media::MediaElem> elem;
    std::shared_ptr<MelvarDbServiceCommon::ElemPlayLogInfo> record;

    PlayedElemView View() const { return {block, elem, record}; }
};

// Every column that has a source is filled.
Played FullElement() {
    Played p;
    p.elem = std::make_shared<media::MediaElem>();
    p.elem->SetElemType(media::MediaElemType::Phono);
    p.elem->SetPhonoType(media::PhonoElemType::Music);
    p.elem->SetFilePath(L"/media/music/song.mp3");
    p.elem->SetDbId(4711);
    auto metadata = media::CreateMediaMetadataObject();
    metadata->SetName(L"Song");
    metadata->SetArtist(L"Artist");
    metadata->SetAuthor(L"Author");
    metadata->SetAlbum(L"Album");
    metadata->SetCategory(L"Pop");
    p.elem->SetMetadata(metadata);
    auto marking = media::CreateMediaElemMarkingObject();
    marking->SetFreq(48000);
    marking->SetSourceDuration(62.25);
    marking->SetRollIn(1);
    // 62.25 - 1 - 1.25 = 60, so the length comes from the marking and not from a size, which this
    // element does not set.
    marking->SetRollOut(1.25);  // 60 s between the marks
    marking->SetStartThis(0.5);
    // Appears as 00:00:05.000 and also as 00:00:55.000, which is 60 s less these 5 s.
    marking->SetStartNext(5);
    p.elem->SetMarking(marking);
    auto second = std::make_shared<media::MediaElem>();
    second->SetElemType(media::MediaElemType::Phono);
    // The second element has no marking, so its 30 s come from the size in milliseconds.
    second->SetSize(30000);

    p.block = std::make_shared<media::MediaElemsBlock>();
    p.block->SetName(L"Morning");
    p.block->SetBlockType(media::MediaElemBlockType::Music);
    p.block->SetBlockFlags(1 | 16);
    // Seconds since midnight: 50400.5 is 14:00:00.500.
    p.block->SetPlannedBlockBeginSec(50400.5);
    p.block->SetPlannedBlockDurationSec(3600);
    p.block->AddMediaElem(p.elem);
    p.block->AddMediaElem(second);

    p.record = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>();
    p.record->PlayTime = kPlayTime;
    p.record->PlayFinished = DateTime::Time(kPlayTime.Ns() + 30 * kSec);
    p.record->BlockId = L"B-14";
    // Milliseconds since midnight, unlike the block's seconds. Adding the 60 s length gives the
    // planned end 14:01:30.000.
    p.record->ElemPlanStartTime = 50430000;  // 14:00:30
    return p;
}

// One row with its line break. Columns without a source are empty quoted strings, so a field added
// to or dropped from the list changes this text.
const char* const kGoldenLine =
    "\"2025-07-24 14:03:25\",\"ELEM_INFO\",\"14:03:25\",\"2025-07-24\",\"Melvar\",\"OFF\",\"B-14\",\"Default\","
    "\"14:03:25\",\"\",\"\",\"Morning\",\"\",\"\",\"14:00:00.500\",\"01:00:00.000\",\"00:01:30.000\",\"M\","
    "\"Music\",\"NL SP\",\"\",\"14:03:25\",\"14:03:55\",\"14:00:30.000\",\"14:01:30.000\",\"Song\","
    "\"00:01:00.000\",\"Artist\",\"Author\",\"Album\",\"M\",\"/media/music/song.mp3\",\"song.mp3\","
    "\"00:00:30.000\",\"50\",\"\",\"4711\",\"Pop\",\"Ph\",\"48000\",\"00:00:01.000\",\"00:00:01.250\",\"\",\"\","
    "\"\",\"00:00:05.000\",\"00:00:00.500\",\"00:00:55.000\",\"\",\"\",\"4711\",\"\",\"\",\"\",\"\",\"\",\"\",\"\","
    "\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"\n";

std::string ReadFile(const std::filesystem::path& path) {
    return fs_test::ReadRaw(path.string());
}

// Line breaks are removed, and the break at the end of the text yields no extra empty line, so the
// size is the number of rows.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Field counts of every row as Python's csv module reads the file, one number a line.
std::string CsvFieldCounts(const std::string& path) {
    // An outside reader is used, so the file is checked against a common CSV parser and not
    // against the code that wrote it.
    return fs_test::Run("/usr/bin/python3 -c 'import csv,sys\n"
                        "for row in csv.reader(open(sys.argv[1], newline=\"\", encoding=\"utf-8\")):\n"
                        "    print(len(row))' '" + path + "'");
}

class PlaybackLogFiles : public ::testing::Test {
protected:
    // Without the zone data the local times would differ from the golden line, so the test stops
    // here with a clear cause.
    void SetUp() override { ASSERT_TRUE(karbis_test::HaveZone("Europe/Berlin")); }

    std::filesystem::path Folder() const { return std::filesystem::path(_root.path()) / "storage" / "playback_log"; }
    std::wstring Root() const { return text::UTF8_UTF16(_root.path()); }

    karbis_test::ZoneGuard _zone{"Europe/Berlin"};
    fs_test::TempDir _root;
    DateTime::Time _now = kPlayTime;
    // Reads _now at each call, so a test moves the log to another day by assigning to _now. The
    // log must not outlive the fixture.
    VexoPlayer::PlaybackLog::Clock _clock = [this] { return _now; };
};

TEST_F(PlaybackLogFiles, GoldenLineOfAFullElementReadsAsCsv) {
    VexoPlayer::PlaybackLog log(Root(), _clock);
    const Played p = FullElement();
    EXPECT_EQ(VexoPlayer::EnumerateFields(p.View()), kGoldenLine);
    ASSERT_TRUE(log.AppendLogItem(p.View()));

    const auto file = Folder() / "2025-07-24.log";
    const std::string text = ReadFile(file);
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("\"FIELD LIST\",\"EventTime\",\"Type\",\"EventTimeNoDate\",", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(",\"ElemPlayPerc\",\"ElemPlayOffAir\","), std::string::npos);
    // The last 14 characters are the comma, two quotes and the 11 letters of the name, so the
    // header ends with this column.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 14), ",\"VariantDbId\"");
    EXPECT_EQ(lines[1] + "\n", kGoldenLine);
    // The header starts with the extra entry FIELD LIST, which has no value in the rows: 68
    // against 67.
    EXPECT_EQ(CsvFieldCounts(file.string()), "68\n67\n");
}

TEST_F(PlaybackLogFiles, HeaderOncePerDayFileAndNothingWithoutRecord) {
    VexoPlayer::PlaybackLog log(Root(), _clock);
    const Played p = FullElement();
    ASSERT_TRUE(log.AppendLogItem(p.View()));
    ASSERT_TRUE(log.AppendLogItem(p.View()));
    // Without a record the call returns false and writes nothing; the first file's three lines
    // below confirm it.
    EXPECT_FALSE(log.AppendLogItem({p.block, p.elem, nullptr}));
    // The play time is still that of the 24th, so the new file shows that the clock picks the day.
    // In UTC it is 22:30 on the 24th, so the local day counts.
    _now = DateTime::Time(1753396200LL * kSec);  // 2025-07-25 00:30 in Berlin
    ASSERT_TRUE(log.AppendLogItem(p.View()));

    const auto first = Lines(ReadFile(Folder() / "2025-07-24.log"));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].rfind("\"FIELD LIST\"", 0), 0u);
    EXPECT_EQ(first[1], first[2]);
    const auto second = Lines(ReadFile(Folder() / "2025-07-25.log"));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], first[0]);
}

TEST_F(PlaybackLogFiles, QuotesStayAndLineBreaksBecomeBlanks) {
    VexoPlayer::PlaybackLog log(Root(), _clock);
    Played p = FullElement();
    p.elem->GetMetadata()->SetName(L"Say \"Hi\"");
    ASSERT_TRUE(log.AppendLogItem(p.View()));
    // Each break character becomes one blank: CR and LF give two between the words, the final LF
    // one after them. The row thus stays on one line.
    p.elem->GetMetadata()->SetName(L"Two\r\nLines\n");
    ASSERT_TRUE(log.AppendLogItem(p.View()));

    const auto lines = Lines(ReadFile(Folder() / "2025-07-24.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find(",\"Say \"Hi\"\","), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(",\"Two  Lines \","), std::string::npos) << lines[2];
}

TEST_F(PlaybackLogFiles, AnExistingFolderIsReportedAndLoggingGoesOn) {
    // Made before the log is, so that the constructor's own attempt to create the folder fails
    // with error 17, EEXIST.
    std::filesystem::create_directories(Folder());
    const auto recording = karbis_test::ProcessLog();
    recording->Clear();
    VexoPlayer::PlaybackLog log(Root(), _clock);
    // The folder being there already is reported but does not stop the log, as the append below
    // shows.
    const std::wstring expected = L"Can`t create directory: " + log.GetFolder() + L". Last error: 17";
    const auto texts = recording->Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end());
    EXPECT_TRUE(log.AppendLogItem(FullElement().View()));
    EXPECT_TRUE(std::filesystem::exists(Folder() / "2025-07-24.log"));
}

TEST(PlaybackLogValues, BlockFlagsAndPlayedPercent) {
    struct FlagRow {
        uint32_t flags;
        const wchar_t* text;
    };
    // Names are joined by one blank in the order of the bits: 5 is 1 | 4 and gives NL NE. Bit 2
    // has no name and gives an empty text.
    for (const FlagRow& row : {FlagRow{1 | 16, L"NL SP"}, FlagRow{5, L"NL NE"}, FlagRow{2, L""}, FlagRow{0, L""},
                               FlagRow{8 | 32, L"SB"}})
        EXPECT_EQ(VexoPlayer::GetBlockFlagsStr(row.flags), row.text) << row.flags;

    struct PercentRow {
        int64_t playedSec;
        uint32_t sizeMs;
        const wchar_t* percent;
    };
    // 30 s of 60000 ms is 50 percent, 90 s is capped at 100, and a size of 0 gives 0 instead of a
    // division by zero.
    for (const PercentRow& row : {PercentRow{30, 60000, L"50"}, PercentRow{90, 60000, L"100"},
                                  PercentRow{30, 0, L"0"}, PercentRow{60, 60000, L"100"}}) {
        Played p = FullElement();
        // Without the marking the length is taken from the size, so the rows can set it directly.
        p.elem->SetMarking(nullptr);
        p.elem->SetSize(row.sizeMs);
        p.record->PlayFinished = DateTime::Time(kPlayTime.Ns() + row.playedSec * kSec);
        EXPECT_EQ(VexoPlayer::GetValueByField(VexoPlayer::Fields::ElemPlayPerc, p.View()), row.percent)
            << row.playedSec << " of " << row.sizeMs;
        // Without a marking the marking's columns stay empty.
        EXPECT_EQ(VexoPlayer::GetValueByField(VexoPlayer::Fields::ElemFreq, p.View()), L"");
    }
}

}  // namespace playback_log_test
