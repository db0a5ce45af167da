/*
 * Checks how an element's marking keeps its roll-in, roll-out, fades, intros, outro and start
 * offsets, and how they convert between lengths, absolute marks, JSON and database records.
 * SetTimes fills a marking through its setters and its marks array, and the tests then read it
 * back through the different views. Fields hold seconds, while JSON and the database hold whole
 * samples, so conversions depend on the sample rate. Other tests cover the limits set by the
 * source duration, marks that move together, and what a reset or a failed load leaves behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "element_test_kit.h"
#include "json/json_value.h"
#include "levels/level_helpers.h"
#include "media-elem-marking-impl.h"
#include "rubber-gain-list.h"

namespace elem_marking_test {

using media::FadeType;
using media::MediaElemMarking;
using media::MediaElemMarkingId;
using Id = media::MediaElemMarkingId;

// Every length and offset of a marking, as the element JSON names them.
struct MarkTimes {
    // The tests fill this by position. The order is that of the JSON keys, not of the marks array,
    // where the intros and the outro come before the two start offsets.
    double rollIn, rollOut, fadeIn, fadeOut, startThis, startNext, intro, intro2, intro3, outro;
};

// Lengths through the marks array, since the intro lengths have no setters of their own.
void SetTimes(MediaElemMarking& m, const MarkTimes& t) {
    m.SetRollIn(t.rollIn);
    m.SetRollOut(t.rollOut);
    m.SetFadeIn(t.fadeIn);
    m.SetFadeOut(t.fadeOut);
    m.SetStartThis(t.startThis);
    m.SetStartNext(t.startNext);
    media::MediaElemMarksArr a;
    // Reads the array after the setters, so that the marks already contain the new roll-in and
    // roll-out. The intro and outro entries are then replaced and the whole array is written back.
    m.GetMarksArr(a, false);
    // Marks 4 to 6 count from the file start and build on each other, while mark 7 counts back
    // from the end. Roll-in 2 with intros 4, 1 and 0.5 gives 6, 7 and 7.5; roll-out 5 with outro 6
    // gives 11.
    a[4] = t.rollIn + t.intro;
    a[5] = a[4] + t.intro2;
    a[6] = a[5] + t.intro3;
    a[7] = t.rollOut + t.outro;
    // Writing the array back turns negative lengths into 0, so a negative fade given here does not
    // survive.
    m.SetMarksArr(a, false);
}

std::shared_ptr<MediaElemMarking> Marking(double duration, unsigned rate = 44100) {
    auto m = std::make_shared<MediaElemMarking>();
    m->SetFreq(rate);
    // A duration of 0 means unknown: marks are then not bounded.
    m->SetSourceDuration(duration);
    return m;
}

// An element object with "FONO_INFO" holding the given members.
JSON::Value Element(unsigned rate, long size, const std::map<std::wstring, long>& marks) {
    JSON::Value e;
    e[L"Freq"] = rate;
    e[L"SmplRealSize"] = size;
    JSON::Value& fono = e[L"FONO_INFO"];
    fono.SetTypeObject();
    for (const auto& [key, value] : marks)
        fono[key] = value;
    return e;
}


TEST(ElementMarking, ConvertsFieldsToMarksAndBack) {
    auto m = Marking(0.0);
    const MarkTimes t{2.0, 5.0, 3.0, 2.0, -1.0, 1.5, 4.0, 1.0, 0.5, 6.0};
    SetTimes(*m, t);
    media::MediaElemMarksArr a;
    m->GetMarksArr(a, false);
    // Marks at the front add the roll-in and marks at the back add the roll-out, the latter
    // measured from the end. So the fade-in ends at 2 + 3 = 5, the fade-out starts 5 + 2 = 7
    // before the end, and start-this lies at 2 - 1 = 1.
    const double expected[] = {2.0, 5.0, 5.0, 7.0, 6.0, 7.0, 7.5, 11.0, 1.0, 6.5};
    for (size_t i = 0; i < 10; ++i)
        EXPECT_DOUBLE_EQ(a[i], expected[i]) << "mark " << i;

    auto back = Marking(0.0);
    back->SetMarksArr(a, false);
    EXPECT_DOUBLE_EQ(back->GetRollIn(), 2.0);
    EXPECT_DOUBLE_EQ(back->GetRollOut(), 5.0);
    EXPECT_DOUBLE_EQ(back->GetFadeIn(), 3.0);
    EXPECT_DOUBLE_EQ(back->GetFadeOut(), 2.0);
    EXPECT_DOUBLE_EQ(back->GetStartThis(), -1.0);
    EXPECT_DOUBLE_EQ(back->GetStartNext(), 1.5);
    EXPECT_DOUBLE_EQ(back->GetOutro(), 6.0);
    // Durations: the intro marks count from the roll-in.
    media::MediaElemMarksArr d;
    back->GetMarksDurationArr(d);
    // The intro durations are running sums, 4, 4 + 1 and 4 + 1 + 0.5, whereas the offsets in the
    // last two places keep their sign.
    const double durations[] = {2.0, 5.0, 3.0, 2.0, 4.0, 5.0, 5.5, 6.0, -1.0, 1.5};
    for (size_t i = 0; i < 10; ++i)
        EXPECT_DOUBLE_EQ(d[i], durations[i]) << "duration " << i;

    // Negative lengths become 0 on the way back; a negative fade does not move its mark.
    m->SetFadeIn(-1.0);
    m->GetMarksArr(a, false);
    // The fade-in mark stays on the roll-in at 2.0 instead of moving to 1.0.
    EXPECT_DOUBLE_EQ(a[2], 2.0);
    m->SetMarksArr(a, false);
    EXPECT_EQ(m->GetFadeIn(), 0.0);
}

TEST(ElementMarking, BoundsMarksByTheSourceDuration) {
    // D = 200 s, roll-in 10, roll-out 5, fade-in 300.
    auto m = Marking(200.0);
    SetTimes(*m, {10.0, 5.0, 300.0, 50.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    m->CheckMarks(false, false);
    // The fade-in would end at 310 s. It is cut to the roll-out mark at 200 - 5 = 195 s, which
    // leaves 195 - 10 = 185 s.
    EXPECT_DOUBLE_EQ(m->GetFadeIn(), 185.0);
    EXPECT_DOUBLE_EQ(m->GetMarkFromStart(Id::FadeIn), 195.0);
    // The fade-out start lies at least 5 s and at most 200 - 195 s back from the end.
    EXPECT_DOUBLE_EQ(m->GetFadeOut(), 0.0);
    // The playable length is the source without its two ends: 200 - 10 - 5.
    EXPECT_DOUBLE_EQ(m->GetDuration(), 185.0);

    // With no source duration nothing is bounded.
    auto free = Marking(0.0);
    SetTimes(*free, {10.0, 5.0, 300.0, 50.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    free->CheckMarks(true, true);
    EXPECT_EQ(free->GetFadeIn(), 300.0);
    // The duration is 0 here and not the -15 that subtracting roll-in and roll-out would give.
    EXPECT_EQ(free->GetDuration(), 0.0);

    // A mark read normalises a copy: the stored fields stay as they were set.
    auto read = Marking(200.0);
    SetTimes(*read, {10.0, 5.0, 300.0, 50.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    EXPECT_DOUBLE_EQ(read->GetMarkFromStart(Id::FadeIn), 195.0);
    EXPECT_DOUBLE_EQ(read->GetMarkDuration(Id::FadeIn), 185.0);
    EXPECT_EQ(read->GetFadeIn(), 300.0);
}

TEST(ElementMarking, MovingTheRollInCarriesTheMarksOnIt) {
    auto m = Marking(100.0);
    // Fade-in end and first intro mark at the roll-in (10 s), second intro mark at 12 s,
    // start-this at 15 s.
    SetTimes(*m, {10.0, 5.0, 0.0, 0.0, 5.0, 0.0, 0.0, 2.0, 0.0, 0.0});
    // Marks that sat exactly on the old roll-in move with it, keeping their zero lengths.
    m->SetMarkFromStart(Id::RollIn, 20.0);
    EXPECT_DOUBLE_EQ(m->GetRollIn(), 20.0);
    EXPECT_DOUBLE_EQ(m->GetMarkFromStart(Id::FadeIn), 20.0);
    EXPECT_DOUBLE_EQ(m->GetMarkFromStart(Id::Intro), 20.0);
    // The second intro mark did not sit on the roll-in; the check raises it.
    EXPECT_DOUBLE_EQ(m->GetMarkFromStart(Id::Intro2), 20.0);
    // Start-this was at 15 s, which the roll-in has now passed, so it is pulled up to 20 s and its
    // offset shrinks from 5 to 0.
    EXPECT_DOUBLE_EQ(m->GetMarkFromStart(Id::StartThis), 20.0);
    EXPECT_DOUBLE_EQ(m->GetStartThis(), 0.0);

    // Moving the roll-out back: the outro on it follows, a start-next passed over follows too.
    auto out = Marking(100.0);
    SetTimes(*out, {0.0, 5.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0});
    // Start-next was 5 + 2 = 7 s from the end, at 93 s. The new roll-out at 90 s lies before it,
    // so the mark is brought back to 90 s.
    out->SetMarkFromStart(Id::RollOut, 90.0);  // 10 s from the end
    EXPECT_DOUBLE_EQ(out->GetRollOut(), 10.0);
    EXPECT_DOUBLE_EQ(out->GetMarkFromStart(Id::Outro), 90.0);
    EXPECT_DOUBLE_EQ(out->GetMarkFromStart(Id::StartNext), 90.0);
    EXPECT_DOUBLE_EQ(out->GetMarkFromStart(Id::FadeOut), 90.0);

    // Moving the first intro mark carries the later ones that sit on it.
    auto intro = Marking(100.0);
    SetTimes(*intro, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.0});
    // All three intro marks were at 1 + 3 = 4 s. The new value counts from the roll-in, so they
    // end up at 1 + 5 = 6 s.
    intro->SetMarkFromRollIn(Id::Intro, 5.0);
    EXPECT_DOUBLE_EQ(intro->GetMarkFromStart(Id::Intro), 6.0);
    EXPECT_DOUBLE_EQ(intro->GetMarkFromStart(Id::Intro2), 6.0);
    EXPECT_DOUBLE_EQ(intro->GetMarkFromStart(Id::Intro3), 6.0);
    // An intro mark without a length of its own reports 0, even though it lies 5 s after the
    // roll-in.
    EXPECT_DOUBLE_EQ(intro->GetMarkDuration(Id::Intro2), 0.0);
}

TEST(ElementMarking, ReadsMarksFromStartAndFromRollIn) {
    auto m = Marking(180.0);
    SetTimes(*m, {2.0, 4.0, 0.0, 0.0, 1.0, 3.0, 0.0, 0.0, 0.0, 0.0});
    EXPECT_DOUBLE_EQ(m->GetMarkFromStart(Id::RollOut), 176.0);
    // The mark is 4 + 3 = 7 s from the end, at 173 s. Counted from the roll-in at 2 s that is 171
    // s.
    EXPECT_DOUBLE_EQ(m->GetMarkFromRollIn(Id::StartNext), 171.0);
    EXPECT_DOUBLE_EQ(m->GetMarkFromRollIn(Id::StartThis), 1.0);
    EXPECT_DOUBLE_EQ(m->GetMarkFromStart(Id::StartNext), 173.0);

    // Intro2 has no length of its own: its duration is 0 even with an intro.
    auto i = Marking(180.0);
    SetTimes(*i, {2.0, 4.0, 0.0, 0.0, 0.0, 0.0, 5.0, 0.0, 0.0, 0.0});
    EXPECT_DOUBLE_EQ(i->GetMarkDuration(Id::Intro), 5.0);
    EXPECT_DOUBLE_EQ(i->GetMarkDuration(Id::Intro2), 0.0);
}

TEST(ElementMarking, SetMarkDurationMovesTheMarkByTheDifference) {
    struct Case {
        Id id;
        double duration;
        Id readId;
        double fromStart;
    };
    // The starting marking has roll-in 1 s, roll-out 5 s, fade-in 0.5 s and fade-out 1 s in a 100
    // s source.
    const Case cases[] = {
        {Id::FadeIn, 2.0, Id::FadeIn, 3.0},      // roll-in 1 s + 2 s
        {Id::FadeOut, 3.0, Id::FadeOut, 92.0},   // roll-out 5 s + 3 s back from 100 s
        {Id::RollIn, 4.0, Id::RollIn, 4.0},
        {Id::Intro, 6.0, Id::Intro, 7.0},
    };
    for (const Case& c : cases) {
        auto m = Marking(100.0);
        SetTimes(*m, {1.0, 5.0, 0.5, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
        m->SetMarkDuration(c.id, c.duration);
        // Checks both views of the new value. For the fade-out, a length of 3 s puts the mark 5 +
        // 3 = 8 s from the end, at 92 s.
        EXPECT_DOUBLE_EQ(m->GetMarkFromStart(c.readId), c.fromStart) << int(c.id);
        EXPECT_DOUBLE_EQ(m->GetMarkDuration(c.id), c.duration) << int(c.id);
    }
}

TEST(ElementMarking, KeepsWholeSampleMarksThroughJson) {
    auto m = Marking(0.0);
    MediaElemMarking back;
    JSON::Value element;
    JSON::Value again;
    // The values go through division by the rate, sums and differences in SetTimes, and
    // multiplication on writing. Plain truncation could lose a sample whenever the product lands
    // just below a whole number, so the loop tries a long run of sample counts.
    for (long n = 0; n <= 100000; ++n) {
        const double r = 44100.0;
        m->SetFreq(44100);
        // For larger n the marks overlap and exceed this duration. With n = 100, roll-in and
        // roll-out take 201 samples of a 109-sample source. They must still be written unchanged,
        // so neither SetTimes nor the JSON functions may bound them.
        m->SetSourceDuration(double(n + 9) / r);
        SetTimes(*m, {n / r, (n + 1) / r, (n + 2) / r, (n + 3) / r, -(n + 4) / r, (n + 5) / r, (n + 6) / r,
                      (n + 7) / r, (n + 8) / r, (n + 9) / r});
        element.Clear();
        m->GetToJson(element);
        const JSON::Value& fono = element[L"FONO_INFO"];
        const wchar_t* keys[] = {L"RollIn", L"RollOut", L"FadeIn", L"FadeOut", L"StartThis",
                                 L"StartNext", L"Intro", L"Intro2", L"Intro3", L"Outro"};
        for (long k = 0; k < 10; ++k) {
            // The k-th key holds n + k samples, apart from start-this at index 4, which was set
            // negative.
            const long expected = k == 4 ? -(n + 4) : n + k;
            ASSERT_EQ(long(fono[keys[k]]), expected) << "n " << n << " " << keys[k];
        }
        ASSERT_EQ(long(element[L"SmplRealSize"]), n + 9) << n;
        // A second trip must give the same numbers as the first, so repeated loading and saving
        // does not shift marks. The target object is reused, so each load also has to replace the
        // values of the previous pass.
        ASSERT_TRUE(back.SetFromJson(element));
        again.Clear();
        back.GetToJson(again);
        const JSON::Value& fonoAgain = again[L"FONO_INFO"];
        for (long k = 0; k < 10; ++k)
            ASSERT_EQ(long(fonoAgain[keys[k]]), long(fono[keys[k]])) << "n " << n << " " << keys[k];
        ASSERT_EQ(long(again[L"SmplRealSize"]), n + 9) << n;
    }
}

TEST(ElementMarking, JsonRoundTripKeepsEverythingButTheFadesLeastGain) {
    auto m = Marking(180.5, 48000);
    SetTimes(*m, {1.5, 2.0, 0.75, 3.0, -0.5, 1.25, 4.0, 2.0, 1.0, 6.0});
    m->SetFadeInType(FadeType::DBLinear);
    m->SetFadeOutType(FadeType::None);
    m->SetCommonGainDB(-6.0);
    m->SetFadesLeastGain(0.5);
    auto list = std::make_shared<media::RubberGainList>();
    list->AddPoint(2.0, 0.5, FadeType::Linear);
    list->AddPoint(3.5, 1.25, FadeType::Linear);
    m->SetRubberGainList(list);

    JSON::Value element = element_test_kit::ParseJson(LR"({"Title": "kept", "FONO_INFO": {"Other": 1}})");
    // Writes into an object that already has members. Those the marking does not own, \"Title\"
    // and \"Other\", must remain.
    m->GetToJson(element);
    EXPECT_EQ(element_test_kit::JsonToolRefusal(element), "");
    EXPECT_EQ(std::wstring(element[L"Title"]), L"kept");
    const JSON::Value& fono = element[L"FONO_INFO"];
    EXPECT_EQ(long(fono[L"Other"]), 1);
    EXPECT_EQ(long(element[L"Freq"]), 48000);
    // Times become samples at the marking's own rate: 180.5 * 48000 = 8664000, and the roll-in is
    // 1.5 * 48000 = 72000.
    EXPECT_EQ(long(element[L"SmplRealSize"]), 8664000);
    EXPECT_EQ(long(fono[L"RollIn"]), 72000);
    EXPECT_EQ(long(fono[L"StartThis"]), -24000);
    EXPECT_EQ(long(fono[L"FadeInType"]), 1);
    // None travels as the unsigned form of -1, as peers write it.
    EXPECT_EQ(long(fono[L"FadeOutType"]), 4294967295L);
    // The common gain is stored in dB, unlike the linear factor that GetCommonGain returns.
    EXPECT_NEAR(double(fono[L"Gain"]), -6.0, 1e-12);
    EXPECT_EQ(fono.FindEx(L"FadesLeastGain").second, nullptr);
    EXPECT_EQ(element[L"GAIN_LIST"][L"ge"].ArraySize(), 2u);

    auto back = media::CreateMediaElemMarkingObject(element);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetFreq(), 48000u);
    EXPECT_DOUBLE_EQ(back->GetSourceDuration(), 180.5);
    EXPECT_DOUBLE_EQ(back->GetRollIn(), 1.5);
    EXPECT_DOUBLE_EQ(back->GetStartThis(), -0.5);
    // The third intro mark's duration includes the earlier ones: 4 + 2 + 1.
    EXPECT_DOUBLE_EQ(back->GetMarkDuration(Id::Intro3), 7.0);
    EXPECT_EQ(back->GetFadeInType(), FadeType::DBLinear);
    EXPECT_EQ(back->GetFadeOutType(), FadeType::None);
    EXPECT_NEAR(back->GetCommonGainDB(), -6.0, 1e-9);
    // The 0.5 set above is not in the JSON. Loading gives -30 dB instead, a factor of about
    // 0.0316.
    EXPECT_NEAR(back->GetFadesLeastGainDB(), -30.0, 1e-9);
    EXPECT_NEAR(back->GetFadesLeastGain(), 0.0316227766, 1e-10);
    ASSERT_TRUE(back->GetRubberGainList());
    EXPECT_EQ(back->GetRubberGainList()->GetNumPoints(), 2u);
    EXPECT_EQ(back->GetRubberGainList()->GetPoint(1).gain, 1.25);

    // Without an envelope no "GAIN_LIST" is written.
    auto plain = Marking(10.0);
    JSON::Value bare;
    plain->GetToJson(bare);
    EXPECT_EQ(bare.FindEx(L"GAIN_LIST").second, nullptr);

    // A clone has its own envelope.
    std::unique_ptr<media::IMediaElemMarking> clone(m->Clone());
    EXPECT_NE(clone->GetRubberGainList(), list);
    // Clearing the original list must not reach the clone, which would happen if the two shared
    // one envelope.
    list->Clear();
    EXPECT_EQ(clone->GetRubberGainList()->GetNumPoints(), 2u);
    EXPECT_DOUBLE_EQ(clone->GetRollIn(), 1.5);
}

TEST(ElementMarking, ReadsTheElementObjectLeniently) {
    // Without "FONO_INFO": reset and success.
    auto reset = media::CreateMediaElemMarkingObject(element_test_kit::ParseJson(LR"({"Freq": 44100})"));
    ASSERT_TRUE(reset);
    // The rate is 0 although the object has one: without \"FONO_INFO\" nothing is taken over from
    // it.
    EXPECT_EQ(reset->GetFreq(), 0u);
    EXPECT_EQ(reset->GetFadesLeastGain(), 1.0);
    EXPECT_EQ(reset->GetFadeInType(), FadeType::None);

    // Failures: no rate, rate 0, "FONO_INFO" no object, points no array.
    const wchar_t* failing[] = {
        LR"({"FONO_INFO": {}})",
        LR"({"Freq": 0, "FONO_INFO": {"RollIn": 10}})",
        LR"({"Freq": 44100, "FONO_INFO": 5})",
        LR"({"Freq": 44100, "FONO_INFO": {}, "GAIN_LIST": {"ge": 1}})",
    };
    // The factory returns an empty pointer when loading fails, so the caller can tell this from
    // the reset marking above.
    for (const wchar_t* text : failing)
        EXPECT_FALSE(media::CreateMediaElemMarkingObject(element_test_kit::ParseJson(text))) << text;

    struct TypeCase {
        const wchar_t* member;  // the "FadeInType" member's JSON, or null for none
        FadeType type;
    };
    // The number is reduced to 32 bits before the choice. So 4294967295 acts as -1 and gives None,
    // while 4294967296 becomes 0 and gives Linear. Values that are no integer, and a missing
    // member, read as 0 and also give Linear, unlike the None of a reset marking.
    const TypeCase types[] = {
        {L"0", FadeType::Linear},        {L"1", FadeType::DBLinear},  {L"-1", FadeType::None},
        {L"2", FadeType::None},          {L"4294967295", FadeType::None}, {L"4294967296", FadeType::Linear},
        {L"1.0", FadeType::Linear},      {L"\"1\"", FadeType::Linear}, {nullptr, FadeType::Linear},
    };
    for (const TypeCase& c : types) {
        std::wstring text = LR"({"Freq": 44100, "FONO_INFO": {)";
        if (c.member)
            text += std::wstring(L"\"FadeInType\": ") + c.member;
        text += L"}}";
        MediaElemMarking m;
        ASSERT_TRUE(m.SetFromJson(element_test_kit::ParseJson(text)));
        EXPECT_EQ(m.GetFadeInType(), c.type) << (c.member ? c.member : L"missing");
    }

    // A negative roll-in reads as 0; members of the wrong kind read as 0; a negative length as 0.
    MediaElemMarking m;
    ASSERT_TRUE(m.SetFromJson(element_test_kit::ParseJson(
        LR"({"Freq": 44100, "SmplRealSize": -5, "FONO_INFO": {"RollIn": -441, "RollOut": "x", "Intro": 4410,
             "Gain": "loud", "MaxLvlOk": 3, "Loudness": -23.5}})")));
    EXPECT_EQ(m.GetRollIn(), 0.0);
    EXPECT_EQ(m.GetRollOut(), 0.0);
    EXPECT_EQ(m.GetSourceDuration(), 0.0);
    // The intro still loads beside the faulty members: 4410 / 44100 = 0.1 s.
    EXPECT_DOUBLE_EQ(m.GetMarkDuration(Id::Intro), 0.1);
    // Text in place of the gain reads as 0 dB, which is a factor of 1.0.
    EXPECT_EQ(m.GetCommonGain(), 1.0);
    JSON::Value written;
    // The level and loudness values are checked by writing the marking out again. MaxLvlOk acts as
    // a flag, so the 3 that was read comes out as 1.
    m.GetToJson(written);
    EXPECT_EQ(long(written[L"FONO_INFO"][L"MaxLvlOk"]), 1);
    EXPECT_EQ(double(written[L"FONO_INFO"][L"Loudness"]), -23.5);

    // An envelope entry that is no string reaches the caller.
    EXPECT_THROW(
        m.SetFromJson(element_test_kit::ParseJson(LR"({"Freq": 44100, "FONO_INFO": {}, "GAIN_LIST": {"ge": [1]}})")),
        JSON::Exception);
}

TEST(ElementMarking, LoadsFromADatabaseRecord) {
    // The record holds text, with times in samples at 48000 Hz. The size of 9600000 is 200 s.
    auto loader = std::make_shared<element_test_kit::MapDbLoader>(std::map<std::string, std::string>{
        {"Freq", "48000"},     {"SmplSize", "9600000"}, {"Ph_Start", "96000"},  {"Ph_Stop", "-10"},
        {"Intro", "48000"},    {"Intro2", "24000"},     {"Intro3", "0"},       {"Outro", "144000"},
        {"FadeIN", "12000"},   {"FadeOUT", "192000"},   {"StartNext", "-4800"}, {"StartThis", "2400"},
        {"FadeInType", "1"},   {"FadeOutType", "-1"},   {"Gain", "-3.5"},      {"loudness", "-14.25"},
        {"MaxLvl", "-0.5"},    {"MaxLvlOk", "1"},
    });
    MediaElemMarking m;
    m.SetFromDb(loader);
    EXPECT_EQ(m.GetFreq(), 48000u);
    EXPECT_DOUBLE_EQ(m.GetSourceDuration(), 200.0);
    EXPECT_DOUBLE_EQ(m.GetRollIn(), 2.0);
    // The stored -10 becomes 0, since a roll-out cannot be negative.
    EXPECT_EQ(m.GetRollOut(), 0.0);
    EXPECT_DOUBLE_EQ(m.GetFadeIn(), 0.25);
    EXPECT_DOUBLE_EQ(m.GetFadeOut(), 4.0);
    // The start offsets may be negative: -4800 / 48000 = -0.1 s is kept.
    EXPECT_DOUBLE_EQ(m.GetStartNext(), -0.1);
    EXPECT_DOUBLE_EQ(m.GetStartThis(), 0.05);
    EXPECT_DOUBLE_EQ(m.GetOutro(), 3.0);
    // The second intro's duration includes the first: (48000 + 24000) / 48000 = 1.5 s.
    EXPECT_DOUBLE_EQ(m.GetMarkDuration(Id::Intro2), 1.5);
    EXPECT_EQ(m.GetFadeInType(), FadeType::DBLinear);
    EXPECT_EQ(m.GetFadeOutType(), FadeType::None);
    EXPECT_NEAR(m.GetCommonGainDB(), -3.5, 1e-9);
    // The record has no entry for the least gain; a successful load sets it to -30 dB, as loading
    // from JSON does.
    EXPECT_NEAR(m.GetFadesLeastGainDB(), -30.0, 1e-9);
    JSON::Value written;
    m.GetToJson(written);
    EXPECT_EQ(double(written[L"FONO_INFO"][L"Loudness"]), -14.25);
    EXPECT_EQ(double(written[L"FONO_INFO"][L"MaxLvl"]), -0.5);
    EXPECT_EQ(long(written[L"FONO_INFO"][L"MaxLvlOk"]), 1);

    // Without a rate the marking stays reset.
    m.SetFromDb(std::make_shared<element_test_kit::MapDbLoader>(
        std::map<std::string, std::string>{{"Ph_Start", "96000"}, {"Gain", "-3"}}));
    // The same object was filled by the load before, so these checks also show that a load without
    // a rate clears the old values. The gain of -3 in the record is not taken over either.
    EXPECT_EQ(m.GetFreq(), 0u);
    EXPECT_EQ(m.GetRollIn(), 0.0);
    EXPECT_EQ(m.GetCommonGain(), 1.0);
    EXPECT_EQ(m.GetFadesLeastGain(), 1.0);
}

TEST(ElementMarking, NewMarkingIsReset) {
    auto m = media::CreateMediaElemMarkingObject();
    EXPECT_EQ(m->GetFadesLeastGain(), 1.0);
    EXPECT_EQ(m->GetCommonGain(), 1.0);
    EXPECT_EQ(m->GetFadeInType(), FadeType::None);
    EXPECT_EQ(m->GetDuration(), 0.0);
    EXPECT_FALSE(m->GetRubberGainList());
    m->SetFadesLeastGainDB(-20.0);
    // The conversion is for amplitude: 10^(-20 / 20) = 0.1.
    EXPECT_NEAR(m->GetFadesLeastGain(), 0.1, 1e-12);
    // Even an envelope without points is a set pointer, so the check after the reset shows that
    // the list itself is released.
    m->SetRubberGainList(std::make_shared<media::RubberGainList>());
    m->ResetMarking();
    EXPECT_FALSE(m->GetRubberGainList());
    EXPECT_EQ(m->GetFadesLeastGain(), 1.0);
}

}  // namespace elem_marking_test
