// The RDS groups and sequencer: data tables through the multiplex encoder at 192 kHz, read back
// by tools/rds_decode.py (its own check-word code); text changes, the snapshot hand-over between
// threads, and the documents' checks.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "filter_test_tools.h"
#include "json/json_value.h"
#include "mpx/mpx_encoder.h"
#include "mpx/mpx_settings.h"
#include "rds/rds_sequencer.h"
#include "rds_reading.h"
#include "text/text_conv.h"

namespace rds_sequencer_test {

using filter_test_tools::TempFolder;
using filter_test_tools::WriteRaw;
using rds_reading::Receiver;

// A quiet programme tone for `seconds`, handed over in blocks of 960 frames.
class ToneFeed final : public mpx::IMpxEncoderAudioSource<float> {
public:
    // A block of 960 frames holds exactly 20 periods of the 1 kHz tone (48 frames a period), so
    // the same block can be handed out again and again without a jump at the joint. Right is the
    // negative of left, which leaves the sum signal at zero and puts the whole tone in the
    // difference signal.
    explicit ToneFeed(double seconds) : _frames((unsigned long)std::lround(seconds * 48000)), _block(2 * 960) {
        for (size_t i = 0; i < 960; ++i) {
            const float v = float(0.3 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
            _block[2 * i] = v;
            _block[2 * i + 1] = -v;
        }
    }
    // Blocks are handed out whole, so a length that is not a multiple of 960 frames is rounded up:
    // 0.1 s is 4800 frames, which is 5 blocks. The pointer leads into _block, which is not written
    // after construction and stays valid as long as the feed lives.
    std::pair<const float*, unsigned long> GetAudioData() override {
        if (_given >= _frames)
            return {nullptr, 0};
        _given += 960;
        return {_block.data(), 960};
    }
    // Raises the limit and leaves _given alone, so a feed that has run dry continues where it
    // stopped. After 4 s (192000 frames), More(3.0) allows 144000 further frames.
    void More(double seconds) { _frames += (unsigned long)std::lround(seconds * 48000); }

private:
    unsigned long _frames;
    unsigned long _given = 0;
    std::vector<float> _block;
};

// Keeps the feed next to the encoder so that a test can drain, publish new data, extend the feed
// and drain again. All drains append to the same `out`, so one Decode sees the changes in their
// order.
struct Encoder {
    std::shared_ptr<ToneFeed> feed;
    std::shared_ptr<mpx::IMpxEncoder<float>> encoder;
    std::vector<float> out;

    // The cast assigns only the base part of the parameters, the part that comes from the
    // settings; the two sources belong to the derived type and are set separately.
    Encoder(std::shared_ptr<rds::RdsSequencer> sequencer, double seconds) : feed(std::make_shared<ToneFeed>(seconds)) {
        mpx::CreateMpxEncoderParams<float> p;
        static_cast<mpx::CreateMpxEncoderParamsBase&>(p) = mpx::MpxSettings().ToCreateParams();
        p.RdsSource = std::move(sequencer);
        p.AudioSource = feed;
        encoder = mpx::CreateMpxEncoder<float>(p);
    }
    // Pulls until the encoder returns 0 samples, so it ends only because the feed is finite. The
    // last read may be shorter than the block, hence the copy of n samples and not of 4096.
    void Drain() {
        std::vector<float> block(4096);
        unsigned long n;
        while ((n = encoder->GetMpxOutputDataBuffer(block.data(), (unsigned long)block.size())) > 0)
            out.insert(out.end(), block.begin(), block.begin() + long(n));
    }
    // Writes the samples collected so far as raw floats, runs the Python decoder on them and feeds
    // its groups to a fresh Receiver in transmission order, on which the assembled texts and
    // frequency lists depend.
    Receiver Decode(const TempFolder& folder) const {
        const std::string file = folder.File("mpx.f32");
        WriteRaw(file, out);
        const rds_reading::RdsReading r = rds_reading::DecodeRds(file, 192000, "float32");
        // `at` throws if the decoder printed no "errors" line, so a run without a result cannot
        // pass as one with 0 errors.
        EXPECT_EQ(r.values.at("errors"), 0);
        // RDS sends 1187.5 bits a second in groups of 104 bits, about 11.4 groups a second. Three
        // groups are allowed for the ends of the recording: exactly 9 s of output must give at
        // least 102 - 3 = 99.
        EXPECT_GE(r.groups.size(), size_t(double(out.size()) / 192000.0 * 11.4) - 3);
        Receiver rx;
        for (const std::string& g : r.groups) {
            const rds_reading::GroupWords words = rds_reading::ParseGroup(g);
            // The sequence uses version A groups alone, and in those the third block carries
            // offset word C; C' would mark a version B group.
            EXPECT_FALSE(words.cPrime) << g;
            rx.Take(words);
        }
        return rx;
    }
};

// A parse failure marks the test as failed but does not stop it, because a function that returns a
// value cannot use ASSERT.
JSON::Value Doc(const std::wstring& text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(text, v)) << text::UTF16_UTF8(text);
    return v;
}

// Frequencies are given in tenths of a MHz, 1017 for 101.7, so the expected codes start from
// integers and no decimal fraction has to be rounded.
std::vector<uint8_t> AfCodes(std::initializer_list<unsigned> tenths) {
    std::vector<uint8_t> codes;
    for (unsigned t : tenths)
        codes.push_back(rds::AfCode(t));
    return codes;
}

TEST(RdsSequencer, DataTableReadBackFromTheMultiplex) {
    struct Case {
        const wchar_t* json;
        unsigned pi;
        unsigned pty;
        bool tp, ta, ms, stereo;
        const char* ps;
        const char* rt;
        std::vector<uint8_t> af;
    };
    // The first case sets all four flags and the second clears them, so a flag stuck at either
    // value fails one of the two. PS is expected with its padding to 8 characters. The first text
    // is 29 characters, so its end mark falls in segment 29 / 4 + 1 = 8; the second is 63, which
    // puts the mark in the 16th and last segment.
    const Case cases[] = {
        {LR"({"PI":"C201","PS":"KARBIS","RT":"Now playing: the morning show","PTY":10,"TP":true,"TA":true,
              "MS":true,"Stereo":true,"AF":[101.7,87.6,107.9,99.5,95]})",
         0xC201, 10, true, true, true, true, "KARBIS  ", "Now playing: the morning show",
         AfCodes({1017, 876, 1079, 995, 950})},
        {LR"({"PI":"0abc","PS":"Радио 7","RT":"Exactly sixty-four characters of text, filling every segment!!!",
              "PTY":31,"TP":false,"TA":false,"MS":false,"Stereo":false,"AF":[]})",
         0x0ABC, 31, false, false, false, false, "Radio 7 ",
         "Exactly sixty-four characters of text, filling every segment!!!", {}},
    };
    TempFolder folder("rds-table");
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.json));
        rds::TransmitData data;
        ASSERT_EQ(data.FromJson(Doc(c.json)), L"");
        auto sequencer = std::make_shared<rds::RdsSequencer>(rds::MakeSnapshot(rds::EncoderSettings(), data));
        // Nine seconds give about 100 groups, enough for the longer text and the frequency list to
        // come round in full. By the receiver's rules a list of five codes needs three 0A groups:
        // the count with one code, then two and two.
        Encoder e(sequencer, 9.0);
        e.Drain();
        const Receiver rx = e.Decode(folder);
        EXPECT_EQ(rx.errors, 0u);
        EXPECT_EQ(rx.pi, c.pi);
        EXPECT_EQ(rx.pty, c.pty);
        EXPECT_EQ(rx.tp, c.tp);
        EXPECT_EQ(rx.ta, c.ta);
        EXPECT_EQ(rx.ms, c.ms);
        EXPECT_EQ(rx.stereo, c.stereo);
        EXPECT_EQ(rx.ps, c.ps);
        // Stops here when no text was completed, since front() on an empty vector is undefined.
        ASSERT_FALSE(rx.radioTexts.empty());
        EXPECT_EQ(rx.radioTexts.front(), c.rt);
        // The comparison includes the order of the list, so the frequencies must arrive as the
        // document gave them and not sorted.
        EXPECT_EQ(rx.afCodes, c.af);
    }
}

TEST(RdsSequencer, NewRadioTextFlipsTheFlagAndEndsTheShorterText) {
    rds::TransmitData data;
    ASSERT_EQ(data.FromJson(Doc(LR"({"PS":"KARBIS","RT":"A first text that is rather long for a test"})")), L"");
    auto sequencer = std::make_shared<rds::RdsSequencer>(rds::MakeSnapshot(rds::EncoderSettings(), data));
    Encoder e(sequencer, 4.0);
    // The first text must be in the output before the next one is published; otherwise it might be
    // replaced before its 11 segments (43 / 4 + 1) have gone out.
    e.Drain();
    // This document holds RT alone, so the PS loaded earlier stays in `data` and goes into the new
    // snapshot as well.
    ASSERT_EQ(data.FromJson(Doc(LR"({"RT":"Short"})")), L"");
    sequencer->Publish(rds::MakeSnapshot(rds::EncoderSettings(), data));
    e.feed->More(3.0);
    e.Drain();
    ASSERT_EQ(data.FromJson(Doc(LR"({"RT":"Third"})")), L"");
    sequencer->Publish(rds::MakeSnapshot(rds::EncoderSettings(), data));
    e.feed->More(3.0);
    e.Drain();
    TempFolder folder("rds-ab");
    const Receiver rx = e.Decode(folder);
    const std::vector<std::string> texts{"A first text that is rather long for a test", "Short", "Third"};
    // Equality of the whole list also rules out mixtures. If the flag did not flip, the receiver
    // would lay "Shor" over the first four characters of the old text and, with the old segments
    // still counted as seen, report "Shorrst text that..." as a text of its own.
    EXPECT_EQ(rx.radioTexts, texts);
    ASSERT_EQ(rx.abFlags.size(), 3u);
    // Neighbours are compared with each other and not with fixed values, because only the change
    // of the flag tells a receiver to drop its old text.
    EXPECT_NE(rx.abFlags[0], rx.abFlags[1]);
    EXPECT_NE(rx.abFlags[1], rx.abFlags[2]);
}

TEST(RdsSequencer, ChangeTakesEffectAtTheNextGroupWithoutAllocating) {
    rds::TransmitData data;
    data.Ps = L"ONE";
    data.Rt = L"First";
    auto sequencer = std::make_shared<rds::RdsSequencer>(rds::MakeSnapshot(rds::EncoderSettings(), data));
    std::array<uint16_t, 4> w{};
    bool prime = true;
    // Five groups move the sequencer away from its starting position, so the change below arrives
    // in the middle of its work.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(sequencer->GetNextGroup(w, prime));
    data.Ta = true;
    data.Pi = 0x1234;
    data.Rt = L"Second";
    // The snapshot is built and published before counting starts; the count below covers only the
    // fetching of groups.
    const rds::SequencerSnapshot next = rds::MakeSnapshot(rds::EncoderSettings(), data);
    sequencer->Publish(next);
    EXPECT_EQ(sequencer->Published(), next);
    std::vector<std::array<uint16_t, 4>> groups;
    // Room for all 40 groups is reserved now, because a vector growing inside the counted block
    // would add allocations that are not the sequencer's.
    groups.reserve(40);
    {
        karbis_test::AllocationCounter count;
        for (int i = 0; i < 40; ++i) {
            sequencer->GetNextGroup(w, prime);
            groups.push_back(w);
        }
        EXPECT_EQ(count.Allocations(), 0u);
    }
    // PI is the first word of a group, so the very first group after Publish must already show the
    // new value.
    EXPECT_EQ(groups[0][0], 0x1234);
    // TA rides on every group 0A, which is at most two groups away.
    const bool taSoon = ((groups[0][1] >> 11) == 0 && (groups[0][1] & 0x10)) ||
                        ((groups[1][1] >> 11) == 0 && (groups[1][1] & 0x10));
    // The group type has to be tested along with the bit: in a 2A group, where the top five bits
    // read 4, the same bit 0x10 is the A/B flag of the radio text.
    EXPECT_TRUE(taSoon);
    Receiver rx;
    for (const auto& g : groups)
        rx.Take({{g[0], g[1], g[2], g[3]}, false});
    // The receiver starts at the change, so a leftover segment of "First" would disturb this list.
    // "Second" needs 6 / 4 + 1 = 2 segments, well within 40 groups.
    EXPECT_EQ(rx.radioTexts, std::vector<std::string>{"Second"});
    EXPECT_TRUE(rx.ta);

    rds::EncoderSettings off;
    off.Enabled = false;
    sequencer->Publish(rds::MakeSnapshot(off, data));
    // With Enabled off the sequencer reports that it has no group by returning false, from the
    // first call after Publish.
    EXPECT_FALSE(sequencer->GetNextGroup(w, prime));
}

TEST(RdsSequencer, GroupsStayWholeWhilePublishedFromAnotherThread) {
    // Every snapshot sets PI and PTY from one counter: a group mixing two snapshots shows it.
    auto snapshotOf = [](unsigned i) {
        // The counter is taken modulo 32 because PTY has five bits: i = 37 gives PI 0x4005 and PTY
        // 5. The text changes too, so the snapshots also differ in their string data.
        rds::TransmitData d;
        d.Pi = uint16_t(0x4000 + (i % 32));
        d.Pty = i % 32;
        d.Rt = L"Text " + std::to_wstring(i);
        return rds::MakeSnapshot(rds::EncoderSettings(), d);
    };
    // Snapshot 0 obeys the same rule, so groups fetched before the publisher's first turn pass the
    // check as well.
    auto sequencer = std::make_shared<rds::RdsSequencer>(snapshotOf(0));
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (unsigned i = 1; i < 20000 && !done.load(); ++i)
            sequencer->Publish(snapshotOf(i));
    });
    std::array<uint16_t, 4> w{};
    bool prime = false;
    unsigned torn = 0;
    for (int i = 0; i < 200000; ++i) {
        ASSERT_TRUE(sequencer->GetNextGroup(w, prime));
        // PI and PTY sit in different words, so taking them from two snapshots gives unequal
        // numbers unless the counters differ by a multiple of 32. A PI below 0x4000 turns into a
        // huge unsigned value and counts as torn too.
        if (unsigned(w[0] - 0x4000) != ((w[1] >> 5) & 31u))
            ++torn;
    }
    // Lets the publisher leave its loop early; otherwise join would wait until all its snapshots
    // had been published. `torn` belongs to this thread alone and needs no atomic.
    done = true;
    publisher.join();
    EXPECT_EQ(torn, 0u);
}

TEST(RdsText, BasicTableWithTransliteration) {
    struct Case {
        const wchar_t* in;
        std::string out;
    };
    // Transliteration can lengthen a text: the 8 characters of "Радио Юг" become 9. A character
    // without a counterpart becomes one space, so the three in the last row give three. The
    // literals are split after \xAB and \xAA because a hexadecimal escape would otherwise take in
    // the digit that follows.
    const Case cases[] = {
        {L"Radio 1", "Radio 1"},
        {L"Радио Юг", "Radio JUg"},
        {L"Café Ñ ü", "Caf\x82 \x8A \x99"},
        {L"$5 £2 ¤", "\xAB""5 \xAA""2 \x24"},
        {L"a^b`c~d", "a b c d"},
        {L"中文\u20AC", "   "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rds::EncodeRdsText(c.in), c.out) << text::UTF16_UTF8(c.in);
}

TEST(RdsDocuments, FaultsNameTheMemberAndChangeNothing) {
    struct Case {
        const wchar_t* json;
        const wchar_t* error;  // empty: accepted
    };
    // The faults cover wrong types, values just outside a range and an unknown name; "Pty" shows
    // that names are case-sensitive. The three letters of "Щщщ" pass 8 characters only once
    // transliterated. The last row is accepted, with lower-case digits and both ends of the
    // frequency range.
    const Case data[] = {
        {LR"({"PI":"XYZ1"})", LR"("PI": 4 hexadecimal digits)"},
        {LR"({"PI":"C2011"})", LR"("PI": 4 hexadecimal digits)"},
        {LR"({"PI":4660})", LR"("PI": a text)"},
        {LR"({"PS":"NINECHARS"})", LR"("PS": at most 8 characters (after transliteration))"},
        {LR"({"PS":"Щщщ"})", LR"("PS": at most 8 characters (after transliteration))"},
        {LR"({"PS":5})", LR"("PS": a text)"},
        {LR"({"RT":"12345678901234567890123456789012345678901234567890123456789012345"})",
         LR"("RT": at most 64 characters (after transliteration))"},
        {LR"({"PTY":32})", LR"("PTY": an integer from 0 to 31)"},
        {LR"({"PTY":"10"})", LR"("PTY": an integer from 0 to 31)"},
        {LR"({"PTY":1.5})", LR"("PTY": an integer from 0 to 31)"},
        {LR"({"TP":1})", LR"("TP": true or false)"},
        {LR"({"TA":null})", LR"("TA": true or false)"},
        {LR"({"AF":[108.1]})",
         LR"("AF": an array of at most 25 frequencies from 87.6 to 107.9 MHz in steps of 0.1 MHz)"},
        {LR"({"AF":[101.75]})",
         LR"("AF": an array of at most 25 frequencies from 87.6 to 107.9 MHz in steps of 0.1 MHz)"},
        {LR"({"AF":101.7})",
         LR"("AF": an array of at most 25 frequencies from 87.6 to 107.9 MHz in steps of 0.1 MHz)"},
        {LR"({"Pty":3})", LR"("Pty": not a member of this document)"},
        {LR"([1,2])", L"the document must be a JSON object"},
        {LR"({"PI":"c0de","AF":[87.6,107.9],"PTY":0})", L""},
    };
    rds::TransmitData stored;
    ASSERT_EQ(stored.FromJson(Doc(LR"({"PI":"C201","PS":"KARBIS","RT":"Hello","PTY":5,"AF":[99.1]})")), L"");
    for (const Case& c : data) {
        // Each case works on its own copy of `stored`, so the members taken from an accepted
        // document do not reach the next case.
        rds::TransmitData d = stored;
        EXPECT_EQ(d.FromJson(Doc(c.json)), c.error) << text::UTF16_UTF8(c.json);
        if (*c.error != 0)
            EXPECT_EQ(d, stored) << text::UTF16_UTF8(c.json);
        else
            EXPECT_EQ(d.Ps, L"KARBIS");  // left out: kept
    }

    const std::wstring sequenceRule =
        LR"("GroupSequence": an array of 1 to 32 group names "0A" or "2A" with at least 4 groups 0A a second (36 % of the sequence))";
    // At 11.4 groups a second, one 0A in three gives only 3.8 a second and is refused, while two
    // in three give 7.6 and pass.
    const std::pair<const wchar_t*, std::wstring> settings[] = {
        {LR"({"GroupSequence":["0A","2A","2A"]})", sequenceRule},
        {LR"({"GroupSequence":[]})", sequenceRule},
        {LR"({"GroupSequence":["0A","1A"]})", sequenceRule},
        {LR"({"GroupSequence":"0A"})", sequenceRule},
        {LR"({"Enabled":"yes"})", LR"("Enabled": true or false)"},
        {LR"({"Enabled":false,"GroupSequence":["0A","0A","2A"]})", L""},
    };
    for (const auto& [json, error] : settings) {
        rds::EncoderSettings s;
        EXPECT_EQ(s.FromJson(Doc(json)), error) << text::UTF16_UTF8(json);
        // The settings must equal the defaults exactly when an error is expected. An accepted row
        // therefore has to change something, or this line fails.
        EXPECT_EQ(s == rds::EncoderSettings(), !error.empty()) << text::UTF16_UTF8(json);
    }

    // The row with GainMono 0.5 and Quality 8 puts a valid member beside a faulty one: the whole
    // document must be refused, not just the bad member.
    const Case mpxCases[] = {
        {LR"({"PreEmphType":3})", LR"("PreEmphType": one of 0 1 2)"},
        {LR"({"InSampleFreq":32000})", LR"("InSampleFreq": one of 44100 48000)"},
        {LR"({"OutSampleFreq":96000})", LR"("OutSampleFreq": an integer from 128000 to 912000)"},
        {LR"({"GainPilot":"0.1"})", LR"("GainPilot": a number from 0 to 0.2)"},
        {LR"({"Multiple_19K":10})", LR"("Multiple_19K": one of 12 24 36 48)"},
        {LR"({"GainMono":0.5,"Quality":8})", LR"("Quality": an integer from 0 to 7)"},
        {LR"({"GainMono":1,"Quality":7})", L""},
    };
    for (const Case& c : mpxCases) {
        mpx::MpxSettings s;
        EXPECT_EQ(s.FromJson(Doc(c.json)), c.error) << text::UTF16_UTF8(c.json);
        EXPECT_EQ(s == mpx::MpxSettings(), *c.error != 0) << text::UTF16_UTF8(c.json);
    }
}

TEST(RdsDocuments, EachRoundTripsThroughItsJson) {
    rds::TransmitData data;
    ASSERT_EQ(data.FromJson(Doc(LR"({"PI":"C201","PS":"Радио","RT":"Hi","PTY":9,"TP":true,"TA":true,"MS":false,
                                    "Stereo":false,"AF":[87.6,101.7,107.9]})")),
              L"");
    rds::EncoderSettings settings;
    ASSERT_EQ(settings.FromJson(Doc(LR"({"Enabled":false,"GroupSequence":["0A","2A","0A"]})")), L"");
    mpx::MpxSettings mpxSettings;
    ASSERT_EQ(mpxSettings.FromJson(Doc(LR"({"GainPilot":0.09,"PreEmphType":2,"OutSampleFreq":228000})")), L"");
    // Takes any record with ToJson, FromJson and ==. A member that ToJson forgot would keep its
    // default in `back`, which shows only if the record holds another value; hence the non-default
    // values above.
    auto roundTrip = [](const auto& record) {
        JSON::Value json;
        json.SetTypeObject();
        record.ToJson(json);
        std::decay_t<decltype(record)> back;
        // Goes through the text and a new parse instead of reusing the JSON value, so number
        // formatting and Cyrillic letters are tested as well.
        EXPECT_EQ(back.FromJson(Doc(json.GetString())), L"") << text::UTF16_UTF8(json.GetString());
        EXPECT_TRUE(back == record) << text::UTF16_UTF8(json.GetString());
        return json.GetString();
    };
    // Pins the exact text: members in alphabetical order, and 87.6 written without rounding
    // digits.
    EXPECT_EQ(roundTrip(data),
              LR"({"AF":[87.6,101.7,107.9],"MS":false,"PI":"C201","PS":"Радио","PTY":9,"RT":"Hi","Stereo":false,"TA":true,"TP":true})");
    EXPECT_EQ(roundTrip(settings), LR"({"Enabled":false,"GroupSequence":["0A","2A","0A"]})");
    roundTrip(mpxSettings);
    mpx::MpxSettings runtimeOnly;
    runtimeOnly.Runtime.GainRds = 0.05;
    // A difference in the Runtime part alone does not count for SameCreation; the other record,
    // with its new output rate and pre-emphasis, does.
    EXPECT_TRUE(runtimeOnly.SameCreation(mpx::MpxSettings()));
    EXPECT_FALSE(mpxSettings.SameCreation(mpx::MpxSettings()));
}

}  // namespace rds_sequencer_test

namespace rds_sequencer_test {

TEST(RdsDocuments, AcceptedMpxSettingsBuildAnEncoder) {
    // The rows combine limits that FromJson accepts, such as output rates of 128000 and 912000, so
    // that the document's ranges and what the encoder can be built with stay in step.
    const wchar_t* accepted[] = {
        LR"({"InSampleFreq":44100,"Multiple_19K":48,"OutSampleFreq":912000,"Quality":7})",
        LR"({"OutSampleFreq":128000,"Multiple_19K":12,"Quality":0,"PreEmphType":0,"CutFilterType":0})",
        LR"({"OutSampleFreq":228000,"PreEmphType":2,"ClipperType":0,"GainPilot":0.2,"GainRds":0.2})",
        LR"({"OutSampleFreq":176400,"Multiple_19K":36})",
    };
    for (const wchar_t* json : accepted) {
        SCOPED_TRACE(text::UTF16_UTF8(json));
        mpx::MpxSettings s;
        ASSERT_EQ(s.FromJson(Doc(json)), L"");
        mpx::CreateMpxEncoderParams<float> p;
        static_cast<mpx::CreateMpxEncoderParamsBase&>(p) = s.ToCreateParams();
        p.RdsSource = std::make_shared<rds::RdsSequencer>();
        // Five blocks are enough for one read. The feed computes its tone for 48 kHz even where
        // the input rate is 44100; only the presence of output is checked, not its pitch.
        p.AudioSource = std::make_shared<ToneFeed>(0.1);
        std::shared_ptr<mpx::IMpxEncoder<float>> encoder;
        EXPECT_NO_THROW(encoder = mpx::CreateMpxEncoder<float>(p));
        // EXPECT_NO_THROW lets the test go on after an exception, so the pointer is checked before
        // it is used.
        ASSERT_TRUE(encoder);
        std::vector<float> out(4096);
        EXPECT_GT(encoder->GetMpxOutputDataBuffer(out.data(), (unsigned long)out.size()), 0u);
    }
}

}  // namespace rds_sequencer_test
