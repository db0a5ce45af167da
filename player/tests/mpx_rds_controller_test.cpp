// The MPX/RDS controller over a real key-storage folder: the three documents stored, read back
// by a brain made anew, refused whole on a fault; creation changes asking for a new render;
// an element's radio text while it plays. Without an MPX output (test mode) the documents are
// still stored.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "PlayerElement.h"
#include "base/PlayerEvents.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "json/json_value.h"
#include "media-elem.h"
#include "mpxrds/MpxRdsController.h"
#include "rds/rds_sequencer.h"
#include "record_test_util.h"
#include "records/PlayerStorage.h"
#include "storage/IKeyStorage.h"
#include "wait_until.h"

namespace mpx_rds_controller_test {

using VexoPlayer::MpxRdsController;

// Starts a whole player brain over a test folder, hands JSON documents to its MPX/RDS controller
// on the brain's thread, and checks the reply, the stored record, the RDS sequencer and the
// encoder parameters. A table pairs each document with its getter, setter and record type, so that
// loops can treat the three alike. Setters and getters return an empty string on success and an
// error text otherwise. Radio text is judged by drawing groups from the sequencer and joining
// their segments as a receiver would. A second brain over the same folder plays the part of a
// restart.
class MpxRdsBrain {
public:
    // Only initialises the brain; Start is left to the test. If Init fails, the exception leaves a
    // half-built object whose destructor does not run, so neither Stop nor Deinit is called.
    explicit MpxRdsBrain(const karbis_test::BrainTestFolder& folder) {
        // Assigns just the base part of the info; the player's own fields keep their defaults
        // until they are set below.
        static_cast<Core::BaseBrainInfo&>(_info) = folder.Info();
        _info.DefaultConfig.NetworkMonitorEnabled = false;
        _info.TestMode = true;
        _info.ProcessorMode = true;
        _info.AdminHashIterations = 1000;  // the local administrator's hash at full strength costs seconds a start
        _brain = std::make_unique<VexoPlayer::Brain>(_info);
        if (!_brain->Init().IsOk())
            throw std::runtime_error("brain Init failed");
    }
    // Stop also runs for a brain that was never started, as in the restart test, and comes before
    // Deinit.
    ~MpxRdsBrain() {
        _brain->Stop();
        _brain->Deinit();
    }
    VexoPlayer::Brain& Brain() { return *_brain; }
    MpxRdsController& Mpx() { return *_brain->FindController<MpxRdsController>(12); }

    // The operation on the brain thread, as the API runs it.
    template <class F>
    std::wstring OnBrain(F f) {
        std::wstring error;
        // The lambda refers to locals of this function and of the test. That works because the
        // call is synchronous: it returns after the lambda has run, and the error is then ready.
        _brain->DoVoidFuncSync([&] { error = f(Mpx()); });
        return error;
    }

private:
    // Declared before the brain and therefore destroyed after it.
    VexoPlayer::BrainInfo _info;
    std::unique_ptr<VexoPlayer::Brain> _brain;
};

using Get = std::wstring (MpxRdsController::*)(JSON::Value&);
using Set = std::wstring (MpxRdsController::*)(const JSON::Value&, JSON::Value&);

struct Document {
    const char* name;
    Get get;
    Set set;
    // The key of the record in the storage, used to read it without going through the controller.
    const wchar_t* typeId;
};

// The order is part of the tests: the arrays of documents and expected answers, and the document
// number of each faulty case, use these positions (0 mpx, 1 rds settings, 2 rds data).
const Document kDocuments[] = {
    {"mpx", &MpxRdsController::GetMpxPars, &MpxRdsController::SetMpxPars, L"MpxEncoderSettings"},
    {"rds settings", &MpxRdsController::GetRdsPars, &MpxRdsController::SetRdsPars, L"RdsEncoderSettings"},
    {"rds data", &MpxRdsController::GetRdsData, &MpxRdsController::SetRdsData, L"RdsTransmitData"},
};

std::wstring Answer(MpxRdsBrain& b, Get get) {
    JSON::Value answer;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(b.OnBrain([&](MpxRdsController& c) { return (c.*get)(answer); }), L"");
    return answer.GetString();
}

// Reads below the controller, so a comparison shows whether a refused document reached the
// storage. A record that does not exist gets a text of its own and can be compared as well.
std::wstring StoredText(MpxRdsBrain& b, const wchar_t* typeId) {
    auto value = b.Brain().GetKeyStorage()->GetAnyTypeValue(typeId);
    return value ? text::UTF8_UTF16(value->Serialize(nullptr)) : L"(none)";
}

// What receivers would read as radio text from the sequencer's next groups.
std::string RadioText(MpxRdsController& c) {
    std::array<uint16_t, 4> w{};
    bool prime = false;
    // Radio text has 16 segments of 4 characters. Segments that have not arrived stay zero bytes,
    // so a gap shows up in the comparison.
    std::string rt(64, '\0');
    // With the sequence 0A, 0A, 2A, about 21 of 64 groups carry radio text, more than the 16
    // segments of a full text. Each call moves the sequencer on, so this function changes its
    // position.
    for (int i = 0; i < 64; ++i) {
        if (!c.GetRdsSequencer()->GetNextGroup(w, prime))
            return "(off)";
        // The top five bits of the second word are the group type and its version; 2A gives 0010
        // and 0, that is 4. For example 0x2403 >> 11 is 4, while a 2B group would give 5.
        if ((w[1] >> 11) != 4)
            continue;
        // The low four bits say which four characters follow, high byte first. "Morning" comes as
        // "Morn" in segment 0 and "ing" with a carriage return in segment 1, which fills rt[4] to
        // rt[7].
        const unsigned seg = w[1] & 15;
        rt[4 * seg] = char(w[2] >> 8), rt[4 * seg + 1] = char(w[2]), rt[4 * seg + 2] = char(w[3] >> 8),
                 rt[4 * seg + 3] = char(w[3]);
    }
    // The carriage return ends a short text. A full one of 64 characters has none; find then gives
    // npos and substr keeps the whole string.
    return rt.substr(0, rt.find('\r'));
}

TEST(MpxRdsController, DocumentsAreStoredAndReadBackAfterARestart) {
    karbis_test::BrainTestFolder folder;
    // Each document gives only some of the fields. The expected answers show the rest filled in
    // with defaults, such as GainMono 0.8, and "c201" turned to upper case.
    const wchar_t* docs[] = {
        LR"({"GainPilot":0.09,"RdsChannelShift":90})",
        LR"({"Enabled":true,"GroupSequence":["0A","0A","2A"]})",
        LR"({"PI":"c201","PS":"Радио 1","RT":"Morning","PTY":10,"TP":true,"AF":[101.7,99.5]})",
    };
    const std::wstring expected[] = {
        LR"({"ClipperHalfRange":1.0,"ClipperThreshold":-0.01,"ClipperType":2,"CutFilterType":1,"GainMono":0.8,"GainMpx":0.0,"GainPilot":0.09,"GainRds":0.07,"GainStereo":0.8,"InSampleFreq":48000,"Mpx0dbRef":-12.0,"Multiple_19K":12,"OutSampleFreq":192000,"PreEmphType":1,"Quality":4,"RdsChannelShift":90})",
        LR"({"Enabled":true,"GroupSequence":["0A","0A","2A"]})",
        LR"({"AF":[101.7,99.5],"MS":true,"PI":"C201","PS":"Радио 1","PTY":10,"RT":"Morning","Stereo":true,"TA":false,"TP":true})",
    };
    {
        // The inner block ends this brain, with Stop and Deinit, before the next one opens the
        // same folder.
        MpxRdsBrain b(folder);
        ASSERT_TRUE(b.Brain().Start().IsOk());
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(kDocuments[i].name);
            JSON::Value answer;
            const JSON::Value doc = karbis_record_test::Parse(docs[i]);
            const Set set = kDocuments[i].set;
            EXPECT_EQ(b.OnBrain([&](MpxRdsController& c) { return (c.*set)(doc, answer); }), L"");
            // The setter's answer is the complete document, not an echo of the input, and it
            // equals what the getter returns afterwards.
            EXPECT_EQ(answer.GetString(), expected[i]);
            EXPECT_EQ(Answer(b, kDocuments[i].get), expected[i]);
        }
        EXPECT_EQ(RadioText(b.Mpx()), "Morning");
        const mpx::CreateMpxEncoderParamsBase p = b.Mpx().GetEncoderCreateParams();
        EXPECT_EQ(p.GainPilot, 0.09);
        auto source = std::dynamic_pointer_cast<rds::RdsSequencer>(p.RdsSource);
        ASSERT_TRUE(source);
        // The encoder gets a sequencer of its own, with the same published content as the
        // controller's.
        EXPECT_NE(source, b.Mpx().GetRdsSequencer());
        EXPECT_EQ(source->Published(), b.Mpx().GetRdsSequencer()->Published());
    }
    // Never started: the records are already loaded and published once Init is done.
    MpxRdsBrain again(folder);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Answer(again, kDocuments[i].get), expected[i]) << kDocuments[i].name;
    const rds::SequencerSnapshot live = again.Mpx().GetRdsSequencer()->Published();
    EXPECT_EQ(live.data.pi, 0xC201);
    // The name has eight places: "Радио 1" becomes the seven characters "Radio 1" and is padded
    // with one space. The stored document keeps the original letters.
    EXPECT_EQ(std::string(live.data.ps.begin(), live.data.ps.end()), "Radio 1 ");
    EXPECT_EQ(again.Mpx().GetEncoderCreateParams().RdsChannelShift, 90u);
}

TEST(MpxRdsController, FaultyDocumentChangesNeitherRecordNorSequencer) {
    karbis_test::BrainTestFolder folder;
    MpxRdsBrain b(folder);
    ASSERT_TRUE(b.Brain().Start().IsOk());
    JSON::Value answer;
    // Gives the refused documents something to damage: data that differs from the defaults and can
    // be recognised at the end by its radio text.
    const JSON::Value data = karbis_record_test::Parse(LR"({"PI":"C201","PS":"KARBIS","RT":"Kept"})");
    ASSERT_EQ(b.OnBrain([&](MpxRdsController& c) { return c.SetRdsData(data, answer); }), L"");
    struct Case {
        size_t document;
        const wchar_t* json;
        const wchar_t* error;
    };
    // Several cases put a valid change beside the faulty field, such as RT "New" or GainPilot
    // 0.05, so applying a document in part would be noticed. The numbers lie just outside the
    // limits: 9 characters for PS, 65 for RT, 32 for PTY, 108.1 for AF.
    const Case cases[] = {
        {2, LR"({"PI":"XYZ1","RT":"New"})", LR"("PI": 4 hexadecimal digits)"},
        {2, LR"({"RT":"New","PS":"NINECHARS"})", LR"("PS": at most 8 characters (after transliteration))"},
        {2, LR"({"RT":"12345678901234567890123456789012345678901234567890123456789012345"})",
         LR"("RT": at most 64 characters (after transliteration))"},
        {2, LR"({"RT":"New","PTY":32})", LR"("PTY": an integer from 0 to 31)"},
        {2, LR"({"RT":"New","AF":[108.1]})",
         LR"("AF": an array of at most 25 frequencies from 87.6 to 107.9 MHz in steps of 0.1 MHz)"},
        {2, LR"({"RT":"New","TA":"on"})", LR"("TA": true or false)"},
        {2, LR"("New")", L"the document must be a JSON object"},
        {1, LR"({"Enabled":0})", LR"("Enabled": true or false)"},
        {0, LR"({"GainPilot":0.05,"PreEmphType":7})", LR"("PreEmphType": one of 0 1 2)"},
        {0, LR"({"GainMono":"0.7"})", LR"("GainMono": a number from 0 to 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.json));
        const Document& d = kDocuments[c.document];
        // Four views are taken before each attempt: the stored record, the getter's answer, the
        // sequencer's content and the encoder parameters. A refusal must leave all of them as they
        // were.
        const std::wstring before = StoredText(b, d.typeId);
        const std::wstring answerBefore = Answer(b, d.get);
        const rds::SequencerSnapshot sequencerBefore = b.Mpx().GetRdsSequencer()->Published();
        const mpx::CreateMpxEncoderParamsBase createBefore = b.Mpx().GetEncoderCreateParams();
        JSON::Value reply;
        // The reply is filled beforehand, so the check for Undefined proves that a refusal clears
        // it and does not merely leave it alone.
        reply[L"left"] = 1;
        const JSON::Value doc = karbis_record_test::Parse(c.json);
        const Set set = d.set;
        EXPECT_EQ(b.OnBrain([&](MpxRdsController& m) { return (m.*set)(doc, reply); }), c.error);
        EXPECT_EQ(reply.Type(), JSON::ObjectType_Undefined);
        EXPECT_EQ(StoredText(b, d.typeId), before);
        EXPECT_EQ(Answer(b, d.get), answerBefore);
        EXPECT_EQ(b.Mpx().GetRdsSequencer()->Published(), sequencerBefore);
        // Compares only the MpxEncoderParams part. Each call of GetEncoderCreateParams makes a new
        // RdsSource, so the pointers would differ even with nothing changed.
        EXPECT_TRUE(static_cast<const mpx::MpxEncoderParams&>(b.Mpx().GetEncoderCreateParams()) ==
                    static_cast<const mpx::MpxEncoderParams&>(createBefore));
    }
    EXPECT_EQ(RadioText(b.Mpx()), "Kept");
}

TEST(MpxRdsController, EachEncoderGetsASequencerThatTakesEveryChange) {
    karbis_test::BrainTestFolder folder;
    MpxRdsBrain b(folder);
    ASSERT_TRUE(b.Brain().Start().IsOk());
    // Both sequencers are taken before the change below, so they can get the new data only if the
    // controller publishes to those already handed out.
    auto first = b.Mpx().GetEncoderCreateParams().RdsSource;
    auto second = b.Mpx().GetEncoderCreateParams().RdsSource;
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    b.Mpx().GetEncoderCreateParams();  // released at once: no longer published to
    JSON::Value answer;
    const JSON::Value data = karbis_record_test::Parse(LR"({"PI":"1234","RT":"For both"})");
    ASSERT_EQ(b.OnBrain([&](MpxRdsController& c) { return c.SetRdsData(data, answer); }), L"");
    for (const auto& source : {first, second}) {
        std::array<uint16_t, 4> w{};
        bool prime = false;
        ASSERT_TRUE(source->GetNextGroup(w, prime));
        // The first word of a group is the PI code, so a single group shows that the new data is
        // in use. The settings document is not stored here, which means that RDS is on by default.
        EXPECT_EQ(w[0], 0x1234);
        EXPECT_EQ(std::dynamic_pointer_cast<rds::RdsSequencer>(source)->Published(),
                  b.Mpx().GetRdsSequencer()->Published());
    }
}

TEST(MpxRdsController, CreationChangeAsksForOneNewRender) {
    karbis_test::BrainTestFolder folder;
    MpxRdsBrain b(folder);
    // Atomic, since the handlers may run on another thread than the one that reads the counters.
    std::atomic<int> rebuilds{0};
    std::atomic<int> marks{0};
    constexpr uint32_t kMark = 99001;  // queued after the operations: all their events came before
    // Both handlers are in place before Start, so a rebuild asked for during the start would be
    // counted too.
    b.Brain().AddEventHandler(VexoPlayer::EventIds::RebuildRender, [&](const Sync::Event&) { ++rebuilds; });
    b.Brain().AddEventHandler(kMark, [&](const Sync::Event&) { ++marks; });
    ASSERT_TRUE(b.Brain().Start().IsOk());
    const wchar_t* docs[] = {
        LR"({"GainRds":0.05,"ClipperType":1})",  // run-time only
        LR"({"OutSampleFreq":228000})",          // creation
        LR"({"OutSampleFreq":228000})",          // unchanged
        LR"({"GainMono":0.7})",                  // run-time only
    };
    for (const wchar_t* json : docs) {
        JSON::Value answer;
        const JSON::Value doc = karbis_record_test::Parse(json);
        ASSERT_EQ(b.OnBrain([&](MpxRdsController& c) { return c.SetMpxPars(doc, answer); }), L"");
    }
    b.Brain().FireAsyncEvent(kMark);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return marks.load() == 1; }, std::chrono::seconds(20)));
    // Only the second document counts: the first and fourth touch run-time values, and the third
    // repeats the rate already set.
    EXPECT_EQ(rebuilds.load(), 1);
    const mpx::CreateMpxEncoderParamsBase p = b.Mpx().GetEncoderCreateParams();
    EXPECT_EQ(p.OutSampleFreq, 228000u);
    // GainRds came with the first document and outlived three others that do not mention it, so a
    // field left out keeps its present value and does not fall back to the default.
    EXPECT_EQ(p.GainRds, 0.05);
    EXPECT_EQ(p.GainMono, 0.7);
    EXPECT_EQ(p.ClipperType, 1u);
}

TEST(MpxRdsController, ElementRadioTextWhileItPlays) {
    karbis_test::BrainTestFolder folder;
    MpxRdsBrain b(folder);
    ASSERT_TRUE(b.Brain().Start().IsOk());
    JSON::Value answer;
    const JSON::Value data = karbis_record_test::Parse(LR"({"RT":"Stored text"})");
    ASSERT_EQ(b.OnBrain([&](MpxRdsController& c) { return c.SetRdsData(data, answer); }), L"");
    auto started = [&](const std::wstring& rds) {
        auto elem = media::CreateMediaElemObject();
        elem->SetRds(rds);
        auto element = std::make_shared<VexoPlayer::PlayerElement>(VexoPlayer::ScheduleElemPtr(), nullptr, elem,
                                                                   DateTime::Time(), nullptr);
        // The event is synchronous, so its handlers are done when this returns and the radio text
        // can be read at once, without waiting.
        b.Brain().FireSyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(element));
    };
    started(L"Artist - Песня");
    EXPECT_EQ(RadioText(b.Mpx()), "Artist - Pesnja");
    // The element's text goes to the sequencer only; the document the getter returns still holds
    // the stored one.
    EXPECT_EQ(Answer(b, &MpxRdsController::GetRdsData).find(L"Stored text") != std::wstring::npos, true);
    started(L"");
    EXPECT_EQ(RadioText(b.Mpx()), "Stored text");
    started(L"Next one");
    // A null element means that nothing is playing. "Next one" is set just before, so the return
    // to the stored text is a real change.
    b.Brain().FireSyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(nullptr));
    EXPECT_EQ(RadioText(b.Mpx()), "Stored text");
}

}  // namespace mpx_rds_controller_test
