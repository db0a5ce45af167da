/*
 * Pins down how one media element is read from JSON, from a database record or from an audio file,
 * and how it is written, cloned and opened for playback. The JSON tests parse a literal, pass it
 * to SetFromJson and compare getters or single written members. The loading tests feed column maps
 * through MapDbLoader. The file tests make their audio with sox and ffmpeg in a temporary folder,
 * so these tools must be installed, as must python3 for the digest check. The last test pulls
 * decoded buffers to the end and measures the fade on the samples themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio-buffer.h"
#include "element_test_kit.h"
#include "file-keeper.h"
#include "json/json_value.h"
#include "lavx_test_tools.h"
#include "media-buffer.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-metadata.h"
#include "media-source-with-marking.h"
#include "phono-rotator-info.h"
#include "rubber-gain-list.h"
#include "text/text_conv.h"
#include "user-attribute.h"

namespace media_elem_test {

using element_test_kit::MapDbLoader;
using element_test_kit::ParseJson;
using media::MediaElem;

// The text of the object GetToJson writes; the direct text writer must give the same bytes.
std::wstring MediaElemText(const MediaElem& element) {
    JSON::Value json;
    element.GetToJson(json);
    std::wstring text = json.GetString();
    std::wstring direct;
    // The direct writer is judged by its return value. A mismatch is recorded as a failure but
    // does not stop the function, so the caller's own comparison still runs on the object's text.
    EXPECT_EQ(element.GetToJsonText(direct), text);
    return text;
}

// Gives the JSON text of one written member, so a string comes back with its quotes. The <absent>
// marker is no JSON text, which lets a test tell a member left out from one written empty.
std::wstring MediaElemMember(const MediaElem& element, const std::wstring& key) {
    JSON::Value json;
    element.GetToJson(json);
    const JSON::Value* member = json.Find(key);
    return member ? member->GetString() : L"<absent>";
}

// A readable phonogram with the given extra top-level members.
std::wstring PhonoObject(const std::wstring& extra) {
    // The comma is added only when something follows it, because a trailing comma would make the
    // literal invalid JSON. PhonoType 4 and an object under FONO_INFO are the least that
    // SetFromJson accepts.
    return L"{\"PhonoType\":4,\"FONO_INFO\":{}" + (extra.empty() ? L"" : L"," + extra) + L"}";
}

// The element takes its path as a wide string. The conversion relies on path.string() holding
// UTF-8, as is usual on Linux.
std::wstring MediaElemWide(const std::filesystem::path& path) { return text::UTF8_UTF16(path.string()); }

}  // namespace media_elem_test

using namespace media_elem_test;

TEST(MediaElem, NewElementWritesExactlyItsAlwaysPresentMembers) {
    MediaElem element;
    // The whole text is compared, so a new member that is always written, or a changed default,
    // fails here. Members such as JnglBtn, OwnerName and ValStorage do not appear until they hold
    // something.
    EXPECT_EQ(MediaElemText(element),
              L"{\"AvailableMeasure\":\"\",\"BeatPerMinute\":\"\",\"Cmd\":0,\"Cmd2\":0,"
              L"\"FONO_INFO\":{\"RuntimePriority\":0,\"Type\":0},\"ID\":0,\"LastAirStartTime\":0,"
              L"\"MaxTmStamp\":0,\"MediaPlanDbItemId\":0,\"MediaPlanDbUid\":\"\",\"MediaPlanId\":0,"
              L"\"MediaPlanItemId\":0,\"MediaPlanSchId\":0,\"PhonoType\":0,\"PlanStartTime\":0,\"Runtime\":0,"
              L"\"Size\":0,\"SourceComp\":\"\",\"SourceFile\":\"\",\"StartTime\":0,\"State\":0,\"StopTime\":0}");
}

TEST(MediaElem, ReadsEachMemberWithItsOwnReader) {
    // A row holds the input member, the key to look up and that key's text after a read and a
    // write. Unfit values do not fail the read: 1.5 for Size, and -1 or 4294967296 for Cmd, end as
    // 0. Runtime instead wraps -1 to 4294967295, while JnglBtn keeps it signed. An empty OwnerName
    // is left out when written.
    struct Case {
        const wchar_t* member;
        const wchar_t* key;
        const wchar_t* written;
    } cases[] = {
        {L"\"Size\":1.5", L"Size", L"0"},
        {L"\"Size\":150000", L"Size", L"150000"},
        {L"\"Cmd\":-1", L"Cmd", L"0"},
        {L"\"Cmd\":4294967296", L"Cmd", L"0"},
        {L"\"JnglBtn\":-1", L"JnglBtn", L"-1"},
        {L"\"Runtime\":-1", L"Runtime", L"4294967295"},
        {L"\"SourceFile\":5", L"SourceFile", L"\"\""},
        {L"\"OwnerName\":\"\"", L"OwnerName", L"<absent>"},
        {L"\"CDTrackId\":7", L"CDTrackId", L"7"},
    };
    for (const auto& c : cases) {
        // A new element for each row keeps a value read by one row from hiding a failure in the
        // next.
        MediaElem element;
        ASSERT_TRUE(element.SetFromJson(ParseJson(PhonoObject(c.member)))) << c.member;
        EXPECT_EQ(MediaElemMember(element, c.key), c.written) << c.member;
    }

    MediaElem element;
    // MaxTmStamp is 64 bits wide and unsigned, so -1 becomes 2^64 - 1, which is
    // 18446744073709551615.
    ASSERT_TRUE(element.SetFromJson(ParseJson(PhonoObject(L"\"MaxTmStamp\":-1"))));
    EXPECT_EQ(element.GetMaxTmStamp(), 18446744073709551615ull);
    // Written back, it reads as the same 64 bits.
    MediaElem again;
    JSON::Value written;
    element.GetToJson(written);
    ASSERT_TRUE(again.SetFromJson(written));
    EXPECT_EQ(again.GetMaxTmStamp(), 18446744073709551615ull);
    // A string in this member throws, whereas a number in SourceFile merely reads as empty text. A
    // caller therefore has to be ready for an exception as well as for a false return.
    EXPECT_THROW(element.SetFromJson(ParseJson(PhonoObject(L"\"MaxTmStamp\":\"1\""))), JSON::Exception);
}

TEST(MediaElem, RefusesObjectsWithoutTheirStructure) {
    // Each text breaks one structural rule: FONO_INFO absent or no object, PhonoType 0, or an
    // optional part of the wrong JSON type. These are refused by a false return, not by an
    // exception. The last row shows that the check reaches into FONO_INFO.
    const wchar_t* refused[] = {
        L"{\"PhonoType\":4}",
        L"{\"PhonoType\":4,\"FONO_INFO\":\"x\"}",
        L"{\"PhonoType\":0,\"FONO_INFO\":{}}",
        L"{\"PhonoType\":4,\"FONO_INFO\":{},\"ValStorage\":[]}",
        L"{\"PhonoType\":4,\"FONO_INFO\":{},\"AudioFormat\":1}",
        L"{\"PhonoType\":4,\"FONO_INFO\":{},\"UserAttribs\":[]}",
        L"{\"PhonoType\":4,\"FONO_INFO\":{\"FONO_ROTATOR_INFO\":2}}",
    };
    for (const wchar_t* text : refused) {
        MediaElem element;
        EXPECT_FALSE(element.SetFromJson(ParseJson(text))) << text;
    }
}

TEST(MediaElem, IndexedReadingTakesOneEntryOfElem) {
    MediaElem element;
    // An object without ELEM counts as a successful read and leaves the type Invalid, so true
    // alone does not prove that an element was read.
    EXPECT_TRUE(element.SetFromJson(ParseJson(L"{\"X\":1}"), 0));
    EXPECT_EQ(element.GetElemType(), media::MediaElemType::Invalid);

    const JSON::Value two = ParseJson(L"{\"ELEM\":[" + PhonoObject(L"\"ID\":1") + L"," + PhonoObject(L"\"ID\":2") + L"]}");
    // Index 2 is one past the two entries and is refused; index 1 takes the second entry, whose ID
    // is 2.
    EXPECT_FALSE(element.SetFromJson(two, 2));
    ASSERT_TRUE(element.SetFromJson(two, 1));
    EXPECT_EQ(element.GetInBlockId(), 2u);

    // A lone object under ELEM stands for a list of one and is read whatever the index, here 5.
    const JSON::Value one = ParseJson(L"{\"ELEM\":" + PhonoObject(L"\"ID\":9") + L"}");
    ASSERT_TRUE(element.SetFromJson(one, 5));
    EXPECT_EQ(element.GetInBlockId(), 9u);
    EXPECT_FALSE(element.SetFromJson(ParseJson(L"{\"ELEM\":[1]}"), 0));
    // The factory reports a failed read as an empty result. A top-level array fails, unlike the
    // object without ELEM above.
    EXPECT_FALSE(media::CreateMediaElemObject(ParseJson(L"[]"), 0));
}

TEST(MediaElem, ValueStorageCarriesTheRotationEngineType) {
    MediaElem element;
    ASSERT_TRUE(element.SetFromJson(ParseJson(PhonoObject(L"\"ValStorage\":{}"))));
    // The storage read was empty, yet the written one has an Integration object: the writer puts
    // the element's engine type in beside what the storage holds.
    EXPECT_EQ(MediaElemMember(element, L"ValStorage"), L"{\"Integration\":{\"RotationEngineType\":0}}");

    ASSERT_TRUE(element.SetFromJson(
        ParseJson(PhonoObject(L"\"ValStorage\":{\"A\":\"b\",\"Integration\":{\"RotationEngineType\":1}}"))));
    EXPECT_EQ(element.GetRotationEngineType(), 1u);
    // The two flags share one value and are not independent bits. Setting this one turns 1 into 2,
    // not 3, and clearing the other afterwards gives 0. The unrelated key A stays in place
    // throughout.
    element.SetJrotPosFlag(true);
    EXPECT_EQ(MediaElemMember(element, L"ValStorage"), L"{\"A\":\"b\",\"Integration\":{\"RotationEngineType\":2}}");
    element.SetMagPosFlag(false);
    EXPECT_EQ(element.GetRotationEngineType(), 0u);

    // A storage whose "Integration" is no object reads, but cannot be written.
    ASSERT_TRUE(element.SetFromJson(ParseJson(PhonoObject(L"\"ValStorage\":{\"Integration\":3}"))));
    EXPECT_EQ(element.GetRotationEngineType(), 0u);
    JSON::Value json;
    EXPECT_THROW(element.GetToJson(json), JSON::Exception);
}

// One element shared by four threads that write it at once, in both forms: writing never
// changes the element, its value storage included (ThreadSanitizer watches the rest).
TEST(MediaElem, WritingOnFourThreadsLeavesTheSharedElementAndItsStorageAlone) {
    auto element = std::make_shared<MediaElem>();
    ASSERT_TRUE(element->SetFromJson(ParseJson(PhonoObject(L"\"ValStorage\":{\"A\":\"b\"}"))));
    element->SetJrotPosFlag(true);
    // The threads work through a pointer to const, so they can call nothing but const methods of
    // the element.
    const std::shared_ptr<const MediaElem> shared = element;
    // Taken before the first write, so that a change made by the very write that fills the
    // expected text would also show in the last check.
    const std::wstring storageBefore = shared->GetValStorage()->GetString();
    std::wstring expected;
    shared->GetToJsonText(expected);
    // Fatal on purpose: without the engine type in the text, the threads could agree with each
    // other while the merging of the storage was never exercised.
    ASSERT_NE(expected.find(L"\"ValStorage\":{\"A\":\"b\",\"Integration\":{\"RotationEngineType\":2}}"),
              std::wstring::npos)
        << expected;
    std::atomic<int> differing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Capturing by reference is sound because the threads are joined before these locals end.
        // The text and the element are just read; the one thing written in common is the atomic
        // counter. Differences are counted over 4 x 200 = 800 rounds and checked once after the
        // join.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                JSON::Value tree;
                shared->GetToJson(tree);
                std::wstring text;
                shared->GetToJsonText(text);
                if (text != expected || tree.GetString() != expected)
                    ++differing;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(differing.load(), 0);
    EXPECT_EQ(shared->GetValStorage()->GetString(), storageBefore);
}

TEST(MediaElem, WritesOneUserAttributeAsAnObjectAndSeveralAsAnArrayByName) {
    MediaElem element;
    element.AddUserAttribute(media::CreateUserAttribute(2, L"Mood"));
    const std::wstring one = MediaElemMember(element, L"UserAttribs");
    // rfind with position 0 matches nowhere but at the start, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(one.rfind(L"{\"ELEM\":{", 0), 0u) << one;
    element.AddUserAttribute(media::CreateUserAttribute(1, L"Era"));
    const std::wstring two = MediaElemMember(element, L"UserAttribs");
    // Era was added last but is written first, so the order of the array does not follow the order
    // of adding.
    EXPECT_EQ(two.rfind(L"{\"ELEM\":[{\"ID\":1,\"Name\":\"Era\"", 0), 0u) << two;
    EXPECT_NE(two.find(L"\"Name\":\"Mood\""), std::wstring::npos);

    // Read back, values of an attribute already held are added to it.
    JSON::Value json;
    element.GetToJson(json);
    // A new element writes PhonoType 0, which SetFromJson refuses, so a valid type is put in
    // before reading back.
    json[L"PhonoType"] = 4u;
    MediaElem read;
    ASSERT_TRUE(read.SetFromJson(json));
    ASSERT_EQ(read.GetUserAttributes().size(), 2u);
    EXPECT_EQ(read.GetUserAttributes().at(L"Era")->GetId(), 1u);
}

TEST(MediaElem, RetransmissionIsBit0x100OfCmd2) {
    // 0x1FF has the bit along with all lower ones and 0xFF has the lower ones without it. Neither
    // a test for equality with 0x100 nor a test for non-zero would pass all four rows.
    const std::pair<uint32_t, bool> cases[] = {{0x100, true}, {0x1FF, true}, {0xFF, false}, {0, false}};
    for (const auto& [cmd2, retr] : cases) {
        MediaElem element;
        element.SetCmd2(cmd2);
        EXPECT_EQ(element.IsRetrElem(), retr) << cmd2;
    }
}

TEST(MediaElem, CloneOwnsItsPartsButSharesAttributeObjects) {
    MediaElem element;
    // The text gives the element each part compared below: storage, metadata, marking and rotator.
    // Without them the pointer comparisons would prove nothing.
    ASSERT_TRUE(element.SetFromJson(ParseJson(
        L"{\"PhonoType\":4,\"ValStorage\":{\"k\":\"v\"},\"Freq\":44100,\"SmplRealSize\":441000,"
        L"\"FONO_INFO\":{\"FONO_ROTATOR_INFO\":{}}}")));
    ASSERT_TRUE(element.GetMarking());
    element.AddUserAttribute(media::CreateUserAttribute(1, L"Era"));

    std::unique_ptr<MediaElem> clone(element.Clone());
    clone->GetMarking()->SetRollIn(2.0);
    // The clone's marking was just moved to 2.0, so 0.0 here shows that the change did not reach
    // the source.
    EXPECT_EQ(element.GetMarking()->GetMarkFromStart(media::MediaElemMarkingId::RollIn), 0.0);
    EXPECT_NE(clone->GetMetadata(), element.GetMetadata());
    EXPECT_NE(clone->GetValStorage(), element.GetValStorage());
    EXPECT_NE(clone->GetPhonoRotator(), element.GetPhonoRotator());
    // Both elements hold the same attribute object, so a value added to it through the clone would
    // appear in the source too.
    EXPECT_EQ(clone->GetUserAttributes().at(L"Era"), element.GetUserAttributes().at(L"Era"));

    // A plain copy shares everything.
    MediaElem copy(element);
    // Editing the copy's marking would change the original's. Use Clone for an element that is to
    // be edited apart.
    EXPECT_EQ(copy.GetMarking(), element.GetMarking());
}

TEST(MediaElem, FindTakesTheFirstKeyThenTheSecond) {
    const JSON::Value json = ParseJson(L"{\"PlayBlockId\":1,\"i_PlayBlockId\":2}");
    // Both keys are present and the first one wins. With neither present the result is nullptr, so
    // a caller that is not sure of its input has to check before dereferencing.
    EXPECT_EQ(static_cast<int>(*media::Find(json, L"PlayBlockId", L"i_PlayBlockId")), 1);
    EXPECT_EQ(static_cast<int>(*media::Find(json, L"x", L"i_PlayBlockId")), 2);
    EXPECT_EQ(media::Find(json, L"x", L"y"), nullptr);
    JSON::Value target;
    target.SetTypeObject();
    // The last argument is the default, and a value equal to it is not added: A is dropped because
    // it is empty, while B is kept.
    media::TryAddValue<std::wstring>(target, L"A", L"", L"");
    media::TryAddValue<std::wstring>(target, L"B", L"b", L"");
    EXPECT_EQ(target.GetString(), L"{\"B\":\"b\"}");
}

// ---- database record, values map, file information

TEST(MediaElemLoading, ALoaderWithoutColumnsGivesAnEmptyElement) {
    MediaElem element;
    // Absent columns fall back to defaults and do not throw. Metadata, marking and rotator are
    // made all the same, so callers find them; the value storage and the gain list stay empty.
    element.SetFromDb(std::make_shared<MapDbLoader>(std::map<std::string, std::string>{}));
    EXPECT_EQ(element.GetElemType(), media::MediaElemType::Invalid);
    EXPECT_EQ(element.GetDbId(), 0u);
    EXPECT_TRUE(element.GetFilePath().empty());
    ASSERT_TRUE(element.GetMetadata());
    EXPECT_TRUE(element.GetMetadata()->GetTitle().empty());
    ASSERT_TRUE(element.GetMarking());
    EXPECT_FALSE(element.GetMarking()->GetRubberGainList());
    EXPECT_TRUE(element.GetPhonoRotator());
    EXPECT_FALSE(element.GetValStorage());
}

TEST(MediaElemLoading, ReadsColumnsAndTheJsonPartsOfNcRoot) {
    MediaElem element;
    // ID wraps -1 to the unsigned 4294967295, Deleted takes 5 as true, and FileName is decoded
    // from UTF-8. AudioFormat is 7 and no object, yet the parts around it still load, whereas
    // SetFromJson refuses an element with a number there.
    element.SetFromDb(std::make_shared<MapDbLoader>(std::map<std::string, std::string>{
        {"ID", "-1"},
        {"Deleted", "5"},
        {"FileName", "/m/\xc3\xa4.wav"},
        {"PhonoType", "4"},
        {"Freq", "44100"},
        {"nc_root", "{\"root\":{\"ValStorage\":{\"a\":\"b\"},\"AudioFormat\":7,"
                    "\"GainList\":{\"GainType\":1,\"ge\":[]}}}"},
    }));
    EXPECT_EQ(element.GetDbId(), 4294967295u);
    EXPECT_TRUE(element.GetDeleted());
    EXPECT_EQ(element.GetFilePath(), L"/m/\u00e4.wav");
    EXPECT_EQ(element.GetElemType(), media::MediaElemType::Phono);
    ASSERT_TRUE(element.GetValStorage());
    EXPECT_EQ(element.GetValStorage()->GetString(), L"{\"a\":\"b\"}");
    EXPECT_TRUE(element.GetMarking()->GetRubberGainList());

    // Three inputs that must give neither storage nor gain list, and must not throw: text that is
    // no JSON, JSON without root, and an empty gain list together with a rate of 0.
    const char* ignored[][2] = {{"not json", "44100"}, {"{\"x\":{}}", "44100"},
                                {"{\"root\":{\"GainList\":{}}}", "0"}};
    for (const auto& [ncRoot, freq] : ignored) {
        MediaElem other;
        other.SetFromDb(std::make_shared<MapDbLoader>(
            std::map<std::string, std::string>{{"nc_root", ncRoot}, {"Freq", freq}}));
        EXPECT_FALSE(other.GetValStorage()) << ncRoot;
        EXPECT_FALSE(other.GetMarking()->GetRubberGainList()) << ncRoot;
    }
}

TEST(MediaElemLoading, ValuesMapCarriesNcRootWithItsDigestAndReadsBack) {
    MediaElem element;
    auto values = element.GetValuesMap();
    // A version that was never set is written as the text NULL, not as 0. Once FONO_INFO has
    // supplied one, its number takes that place.
    EXPECT_EQ(values["Version"], L"NULL");
    EXPECT_EQ(values["nc_root"], L"{\"root\":{}}");
    std::string digest;
    // Python works out the digest independently. It hashes the UTF-32LE bytes, the layout of a
    // wide string where wchar_t has four little-endian bytes, so the 11 characters of {"root":{}}
    // make 44 bytes. The digest is in upper-case hex.
    ASSERT_TRUE(lavx_test::RunTool("/usr/bin/python3 -c \"import hashlib;print(hashlib.md5('{\\\"root\\\":{}}'"
                                   ".encode('utf-32-le')).hexdigest().upper())\"",
                                   &digest));
    // print ends its output with a newline, which would make the comparison fail.
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r'))
        digest.pop_back();
    EXPECT_EQ(text::UTF16_UTF8(values["nc_root_md5"]), digest);

    ASSERT_TRUE(element.SetFromJson(ParseJson(
        L"{\"PhonoType\":4,\"ValStorage\":{\"k\":\"v\"},\"Freq\":48000,\"SmplRealSize\":480000,"
        L"\"FONO_INFO\":{\"Version\":7}}")));
    auto gains = std::make_shared<media::RubberGainList>();
    gains->AddPoint(1.0, 0.5, media::FadeType::Linear);
    element.GetMarking()->SetRubberGainList(gains);
    // The map is a copy made at the time of the call, so it is fetched again to see the changes
    // above.
    values = element.GetValuesMap();
    EXPECT_EQ(values["Version"], L"7");
    EXPECT_EQ(values["PhonoType"], L"4");
    EXPECT_EQ(values["Freq"], L"48000");

    MediaElem read;
    // Only nc_root and the rate go back in, so the storage and the gains found afterwards must
    // have travelled inside nc_root. Writing that element again has to give the same nc_root text.
    read.SetFromDb(std::make_shared<MapDbLoader>(std::map<std::string, std::string>{
        {"nc_root", text::UTF16_UTF8(values["nc_root"])}, {"Freq", "48000"}}));
    ASSERT_TRUE(read.GetValStorage());
    EXPECT_EQ(read.GetValStorage()->GetString(), element.GetValStorage()->GetString());
    ASSERT_TRUE(read.GetMarking()->GetRubberGainList());
    EXPECT_EQ(read.GetValuesMap()["nc_root"], values["nc_root"]);
}

TEST(MediaElemLoading, PlannedDurationWithoutAMarking) {
    MediaElem element;
    element.SetSize(150000);
    // Size is in milliseconds and the duration in seconds: 150000 / 1000 = 150.0.
    EXPECT_DOUBLE_EQ(element.GetRealOrPlannedDuration(), 150.0);
}

// Gives each test its own temporary folder with a stereo 16-bit tone of 1.5 s at 22050 Hz, which
// is 33075 frames.
class MediaElemFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        _wave = _folder.Path() / "tone.wav";
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its tone. The quotes keep a path with spaces in one piece for the shell.
        ASSERT_TRUE(lavx_test::RunTool("sox -n -r 22050 -c 2 -b 16 '" + _wave.string() +
                                       "' synth 1.5 sine 440 2>/dev/null"));
    }
    lavx_test::TempFolder _folder;
    std::filesystem::path _wave;
};

TEST_F(MediaElemFileTest, LoadFileInfoDescribesTheFile) {
    auto element = media::CreateMediaElemObject(MediaElemWide(_wave));
    ASSERT_TRUE(element);
    // 33075 frames at 22050 Hz are exactly 1.5 s, which is why the tolerance can be this tight.
    EXPECT_NEAR(element->GetSourceDuration(), 1.5, 1e-9);
    EXPECT_EQ(element->GetSourceByteSize(), std::filesystem::file_size(_wave));
    ASSERT_EQ(element->GetSourceAudioFmtString().size(), 1u);
    EXPECT_FALSE(element->GetSourceAudioFmtString()[0].empty());
    EXPECT_TRUE(element->GetSourceVideoFmtString().empty());
    ASSERT_TRUE(element->GetMarking());
    EXPECT_EQ(element->GetMarking()->GetFreq(), 22050u);
    EXPECT_EQ(element->GetMarking()->GetFadeInType(), media::FadeType::Linear);
    EXPECT_EQ(element->GetMarking()->GetFadeOutType(), media::FadeType::Linear);
    EXPECT_EQ(element->GetMetadata()->GetName(), L"tone.wav");
    EXPECT_TRUE(element->GetPhonoRotator());
    // Loading from a file does not settle the kind of element; the type stays Invalid until the
    // caller sets one.
    EXPECT_EQ(element->GetElemType(), media::MediaElemType::Invalid);

    EXPECT_FALSE(media::CreateMediaElemObject(MediaElemWide(_folder.Path() / "missing.wav")));
    // The test counts on nothing listening on this loopback port, so the load fails without
    // leaving the machine. A failed load must not create a marking.
    MediaElem unchanged(L"http://127.0.0.1:1/x.wav");
    unchanged.SetSize(5);
    EXPECT_FALSE(unchanged.LoadFileInfo());
    EXPECT_FALSE(unchanged.GetMarking());
}

namespace media_elem_test {
// Points every original path to one copy, as the file cache does for a file it holds.
class CopyKeeper : public media::IFileKeeper {
public:
    explicit CopyKeeper(std::wstring copy) : _copy(std::move(copy)) {}
    // Notes the path it was asked for before answering, so the test can check that the element
    // passed its original path.
    std::wstring GetFilePathByOrigPath(const std::wstring& original) const override {
        asked.push_back(original);
        return _copy;
    }
    // From here on the methods do nothing or answer as if the file were held and valid, which
    // leaves the path lookup as the one thing that matters to the test.
    void NotifyAboutFile(const std::wstring_view&, long) override {}
    void CheckFiles() override {}
    bool HasLocalCopy(const std::wstring&) const override { return true; }
    bool IsValid(const std::wstring&) const override { return true; }
    void SetFileValidCallback(std::function<bool(const std::wstring&)>) override {}
    void SetModifyFilePathCallback(std::function<void(std::wstring&)>) override {}
    void SetFileCapturedCallback(std::function<void(const std::wstring&, SingleFileState)>) override {}
    FileKeeperState GetState() const override { return {}; }
    SingleFileState GetFileState(const std::wstring&) const override { return SingleFileState::Captured; }
    void PrepareFilesToCleanupDisk(unsigned long) override {}
    // Mutable because the lookup that fills it is const.
    mutable std::vector<std::wstring> asked;

private:
    std::wstring _copy;
};
}  // namespace media_elem_test

TEST_F(MediaElemFileTest, OpensForPlaybackThroughTheKeepersCopy) {
    const auto copy = _folder.Path() / "copy.wav";
    std::filesystem::copy_file(_wave, copy);
    MediaElem element(L"/nonexistent/original.wav");
    media::MediaElemPlayParams params;
    params.framesPerBuffer = 1024;
    params.sampleRate = 22050;
    params.audioCodec = media::AudioCodecType::PCM32Float;
    params.audioStreamId = L"a";
    // The original does not exist and no keeper is set yet, so opening gives an empty result.
    EXPECT_FALSE(element.OpenMediaElemForPlayback(params));

    CopyKeeper keeper(MediaElemWide(copy));
    // The parameters hold a plain pointer, so the keeper must outlive its use. Being declared
    // before the source, it is destroyed after it.
    params.fileKeeper = &keeper;
    auto source = element.OpenMediaElemForPlayback(params);
    ASSERT_TRUE(source);
    // The whole list is compared, so the keeper must have been asked exactly once.
    EXPECT_EQ(keeper.asked, std::vector<std::wstring>{L"/nonexistent/original.wav"});
    EXPECT_NEAR(source->GetMediaDuration(), 1.5, 1e-6);
    // This call does not go through the keeper's copy: with the original absent it gives nothing,
    // although the element has just been opened for playback.
    EXPECT_FALSE(element.OpenOriginalMediaFile());
}

namespace media_elem_test {

// What one element gave at the output rate: its frames (left channel) in order and whether the
// positions ran on without a gap.
struct PlayedElem {
    std::vector<float> left;
    // Turns false for good as soon as a buffer has another sample rate or does not start where the
    // one before it ended.
    bool gapless = true;
    // Stays false if the pull limit runs out, or if a buffer without audio is not wholly empty.
    bool ended = false;
};

PlayedElem PlayToTheEnd(media::IMediaSourceWithMarking& source, uint32_t rate) {
    PlayedElem out;
    // The frame at which the next buffer must start: 0 at first, then 480 after a first buffer of
    // 480 frames.
    int64_t next = 0;
    // Bounded: a 2 s element in 480-frame buffers is about 200 pulls.
    for (int pull = 0; pull < 2000; ++pull) {
        const media::MediaBuffer buffer = source.GetMediaData();
        if (!buffer.audio) {
            out.ended = buffer.IsEmpty();
            break;
        }
        const media::AudioBuffer& audio = *buffer.audio;
        const int64_t frames = audio.GetNumPcmSamples().value;
        out.gapless = out.gapless && audio.GetAudioPosition().GetSampleRate() == rate &&
                      audio.GetAudioPosition().GetCount() == next;
        next += frames;
        // Two interleaved channels: 480 frames need 960 floats, and the left channel sits at the
        // even indexes.
        std::vector<float> samples(size_t(frames) * 2);
        EXPECT_EQ(audio.GetAudioFromBuffer(samples.data(), 32, true, frames, 2, false, 0, 0, frames), frames);
        for (int64_t i = 0; i < frames; ++i)
            out.left.push_back(samples[size_t(i) * 2]);
    }
    return out;
}

// Largest absolute sample from the first index up to, but not including, the second, which is cut
// to the samples held. An empty range gives 0.
float PeakOf(const std::vector<float>& samples, size_t from, size_t to) {
    float peak = 0;
    for (size_t i = from; i < std::min(to, samples.size()); ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

}  // namespace media_elem_test

// Files at every rate a station plays, decoded at the programme's 48 kHz: the element lasts to its
// out mark (the converter's tail is taken at the file's end) and its fade-out plays whole.
TEST(MediaElemRates, EveryFileRatePlaysToItsOutMarkWithTheWholeFadeOut) {
    struct Case {
        uint32_t rate;
        const char* ext;
        const char* encode;  // ffmpeg's encoder options from the WAVE file; empty: the WAVE itself
    };
    // The rates cover conversion up to 48000 as well as 48000 itself, which needs none. FLAC and
    // MP3 rows put a decoder in front of the converter.
    const Case cases[] = {{22050, "wav", ""},          {32000, "wav", ""},
                          {44100, "wav", ""},          {48000, "wav", ""},
                          {44100, "flac", "-c:a flac"}, {22050, "flac", "-c:a flac"},
                          {44100, "mp3", "-c:a libmp3lame -b:a 192k"}, {32000, "mp3", "-c:a libmp3lame -b:a 128k"}};
    constexpr uint32_t kOut = 48000;
    constexpr double kFadeOut = 0.2;
    constexpr double kLeast = 0.0316227766;
    constexpr float kAmplitude = 0.5f;
    lavx_test::TempFolder folder;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.rate) + "." + c.ext;
        SCOPED_TRACE(name);
        // Named by rate alone, so the FLAC and MP3 rows reuse the WAVE made for an earlier row of
        // the same rate.
        const auto wave = folder.Path() / (std::to_string(c.rate) + ".wav");
        if (!std::filesystem::exists(wave)) {
            ASSERT_TRUE(lavx_test::RunTool("sox -n -r " + std::to_string(c.rate) + " -c 2 -b 16 '" + wave.string() +
                                           "' synth 2 sine 1000 vol 0.5 2>/dev/null"));
        }
        auto file = wave;
        if (*c.encode) {
            file = folder.Path() / name;
            ASSERT_TRUE(lavx_test::RunTool("ffmpeg -nostdin -loglevel error -y -i '" + wave.string() + "' " + c.encode +
                                           " '" + file.string() + "'"));
        }
        auto element = media::CreateMediaElemObject(MediaElemWide(file));
        ASSERT_TRUE(element);
        const auto marking = element->GetMarking();
        ASSERT_TRUE(marking);
        marking->SetFadeOut(kFadeOut);
        marking->SetFadesLeastGain(kLeast);
        const double outMark = marking->GetDuration();
        // Fatal, because the windows below count back from the out mark: 9600 frames of fade and
        // 4800 frames before it have to fit.
        ASSERT_GT(outMark, 1.9);

        media::MediaElemPlayParams params;
        params.framesPerBuffer = 480;
        params.sampleRate = kOut;
        params.audioCodec = media::AudioCodecType::PCM32Float;
        params.audioStreamId = L"a";
        const auto source = element->OpenMediaElemForPlayback(params);
        ASSERT_TRUE(source);
        const PlayedElem played = PlayToTheEnd(*source, kOut);
        EXPECT_TRUE(played.ended);
        EXPECT_TRUE(played.gapless);

        // To the out mark within one frame: the node delivers the buffer that reaches it whole,
        // so a file that goes on after it (an MP3's padding) may give up to one buffer more.
        const double mark = outMark * kOut;
        const double length = double(played.left.size());
        EXPECT_GE(length, mark - 1.0) << "short by " << mark - length << " frames";
        EXPECT_LE(length, mark + (std::string(c.ext) == "mp3" ? 480.0 : 1.0));

        // The fade-out whole: full level before it, and down to the least gain at the out mark
        // (its last 2 ms at most the ramp's own level there, with room for the converter).
        const size_t markFrame = size_t(std::min(mark, length));
        // The fade is 0.2 x 48000 = 9600 frames long, so with the mark at 96000 it starts at
        // 86400.
        const size_t fadeStart = markFrame - size_t(kFadeOut * kOut);
        // 4800 frames are 100 periods of the 1000 Hz tone, so the peak comes close to the
        // amplitude. It must exceed 0.45.
        EXPECT_GT(PeakOf(played.left, fadeStart - 4800, fadeStart), 0.9f * kAmplitude);
        // The gain of a linear ramp 2 ms before its end: 0.0316 + 0.9684 x 0.01 = 0.0413. With the
        // amplitude and the factor 1.5, the limit is about 0.031. A loaded file has a linear
        // fade-out by default, which this formula relies on.
        const float endGain = float(kLeast + (1.0 - kLeast) * 0.002 / kFadeOut);
        EXPECT_LT(PeakOf(played.left, markFrame - 96, markFrame), 1.5f * kAmplitude * endGain);
        // Halfway down the ramp the level is halfway too: the fade runs on the element's own clock.
        const float half = PeakOf(played.left, fadeStart + 4800 - 48, fadeStart + 4800 + 48);
        EXPECT_NEAR(half, kAmplitude * float(1.0 - (1.0 - kLeast) * 0.5), 0.05f);
    }
}
