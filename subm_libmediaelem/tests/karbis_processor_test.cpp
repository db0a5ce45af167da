/*
 * Builds Karbis processors from small JSON graphs and checks the sound and the answers they give.
 * The wrapper tests push 64-frame buffers through one graph by hand and call its control methods,
 * partly while a second thread runs the cycles. The node tests connect a source, pull 1024-frame
 * cycles and follow how the node collects frames, crossfades between presets and hands instances
 * from the control side to the audio side. Expected samples are computed from simple gains of one
 * half and one quarter, so a wrong order of steps shows as a wrong level. Both groups share a
 * temporary preset folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "_karbis/audio-processor-karbis-wrapper.h"
#include "_karbis/audio-processor-karbis.h"
#include "alsa_test_tools.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "graph_test_kit.h"
#include "json/json_value.h"
#include "mediafile/media-file-iface.h"
#include "text/text_conv.h"

namespace karbis_processor_test {

using media::AudioCodecType;
using namespace graph_test_kit;
using alsa_test_tools::HasTool;
using alsa_test_tools::RunCommand;
namespace sfs = std::filesystem;

// 20·log10(0.5): the simple gain's dB value for a factor of one half.
constexpr double kHalfDb = -6.020599913279624;

// Writes one "name":{...} member of a preset. `input` goes in unchanged, so the caller supplies
// its quotes, as in L"\"in\"". `more` must begin with a comma, because it follows the last member
// directly.
std::wstring Element(const std::wstring& name, const std::wstring& type, int id, int bits, int channels,
                     const std::wstring& input, const std::wstring& more = L"") {
    std::wstring text = L"\"" + name + L"\":{\"element_type\":\"" + type + L"\",\"id\":" + std::to_wstring(id) +
        L",\"bitness\":" + std::to_wstring(bits) + L",\"numch\":" + std::to_wstring(channels);
    // Elements without a source, such as the input and the generator, get no "input" key at all
    // instead of an empty one.
    if (!input.empty())
        text += L",\"input\":" + input;
    return text + more + L"}";
}

// A parse error is recorded as a test failure, but the value is still returned, so the caller runs
// on with whatever the parser left.
JSON::Value Parse(const std::wstring& text) {
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(std::wstring_view(text), value)) << text::UTF16_UTF8(text);
    return value;
}

// in -> simple gain of `db` -> out, 32-bit stereo, with its settings.
JSON::Value GainPreset(double db) {
    // to_wstring writes six decimals, so -6.020599913... becomes -6.020600. That moves the factor
    // by about 5e-9, far below the tolerances of 1e-6 used on samples.
    const std::wstring settings = L",\"settings\":{\"params\":[{\"type\":\"Float32\",\"name\":\"Gain\",\"value\":" +
        std::to_wstring(db) + L"}]}";
    return Parse(L"{" + Element(L"in", L"InputElement", 0, 32, 2, L"") + L"," +
                 Element(L"sg", L"SimpleGainElement", 1, 32, 2, L"\"in\"", settings) + L"," +
                 Element(L"out", L"OutputElement", 2, 32, 2, L"\"sg\"") + L"}");
}

// The preset folder and store shared by wrapper and node tests, with helpers to build a wrapper
// and run it.
class KarbisFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder prefix differs from that of the preset store tests, so the two fixtures
        // cannot delete each other's files even within one process.
        base = sfs::path(text::UTF16_UTF8(karbis_test::TempRoot())) / ("karbis-proc-" + std::to_string(getpid()));
        sfs::remove_all(base);
        store = media::GetAudioProcessorKarbisPresets(text::UTF8_UTF16(base.string()));
    }
    void TearDown() override { sfs::remove_all(base); }

    // Wrappers are built for 48 kHz and cycles of 64 frames, and Cycle depends on both numbers.
    // The store is passed by reference and belongs to the fixture, which outlives the wrappers
    // made in a test.
    std::unique_ptr<media::AudioProcessorKarbisWrapper> Wrapper(const JSON::Value& preset, bool test = false) {
        return std::make_unique<media::AudioProcessorKarbisWrapper>(48000, 64, preset, *store, test);
    }
    // One cycle of 64 frames of the constant value through the wrapper.
    static std::vector<float> Cycle(media::AudioProcessorKarbisWrapper& w, float value,
                                    AudioCodecType codec = AudioCodecType::PCM32Float) {
        auto format = std::make_shared<const media::AudioFormat>(codec, 48000, 2);
        auto in = media::AudioBuffer::Allocate(format, media::SampleCounter(64));
        // 64 frames of two channels make 128 interleaved samples. The same vector later receives
        // the output, so index 5 of the result is the right channel of frame 2.
        std::vector<float> samples(128, value);
        in->PutAudioSamplesToBufferInterleaved(samples.data(), 0, 64);
        auto out = media::AudioBuffer::Allocate(format, media::SampleCounter(64));
        // Runs on the calling thread. A test must therefore call Cycle from one thread at a time:
        // either a separate audio thread does it, or the test body.
        w.DoProcessCycle(in, 0, out);
        EXPECT_EQ(out->GetAudioCodecType(), codec);
        out->GetAudioSamplesFromBufferInterleaved(samples.data(), 0, 64);
        return samples;
    }

    sfs::path base;
    std::shared_ptr<media::IAudioProcessorKarbisPresets> store;
};

// ---------------------------------------------------------------- wrapper

using KarbisWrapper = KarbisFolder;

// Each invalid case departs from the plain graph in one respect: number of inputs, channels,
// sample width, a missing output, or JSON that is no object. Construction does not throw for
// these; the caller has to ask IsValid.
TEST_F(KarbisWrapper, OnlyOneStereoFloatInputAndOutputMakeAValidInstance) {
    const std::wstring in = Element(L"in", L"InputElement", 0, 32, 2, L"");
    const std::wstring out = Element(L"out", L"OutputElement", 1, 32, 2, L"\"in\"");
    const struct {
        const char* what;
        std::wstring text;
        bool valid;
    } cases[] = {
        {"plain", L"{" + in + L"," + out + L"}", true},
        {"two inputs", L"{" + in + L"," + out + L"," + Element(L"in2", L"InputElement", 2, 32, 2, L"") + L"}", false},
        {"mono output",
         L"{" + Element(L"in", L"InputElement", 0, 32, 1, L"") + L"," + Element(L"out", L"OutputElement", 1, 32, 1, L"\"in\"") + L"}",
         false},
        {"24 bits",
         L"{" + Element(L"in", L"InputElement", 0, 24, 2, L"") + L"," + Element(L"out", L"OutputElement", 1, 24, 2, L"\"in\"") + L"}",
         false},
        {"no output", L"{" + in + L"}", false},
        {"not a structure", L"[1]", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Wrapper(Parse(c.text))->IsValid(), c.valid) << c.what;
}

// The input branch runs in 64 bits and ends in a meter, while the output is fed separately in 32
// bits. So the test can see the input only through a metering parameter, not in the output
// samples.
TEST_F(KarbisWrapper, A64BitGraphTakes32BitBuffersAndWritesThemDirectly) {
    // in64 -> DRProc1 -> null meter; the generator feeds the 32-bit output.
    const JSON::Value preset = Parse(
        L"{" + Element(L"in", L"InputElement", 0, 64, 2, L"") + L"," + Element(L"drp", L"DRProc1Element", 1, 64, 2, L"\"in\"") +
        L"," + Element(L"nm", L"NullUniMeterElement", 2, 64, 2, L"\"drp\"") + L"," +
        Element(L"gen", L"GeneratorElement", 3, 32, 2, L"") + L"," + Element(L"out", L"OutputElement", 4, 32, 2, L"\"gen\"") + L"}");
    auto w = Wrapper(preset);
    ASSERT_TRUE(w->IsValid());
    uint32_t level = 0;
    bool found = false;
    // Indexes are looked up by name because they are assigned when the processor is built.
    // Elements[1] is "drp" and Elements[3] is "gen", following their ids.
    for (const auto& p : w->GetKarbisPresetInfo().Elements[1].Parameters)
        if (p.Name == L"Karbis:drp:Control_Chain") {
            level = p.Index;
            found = true;
        }
    ASSERT_TRUE(found);
    // The generator's "UPDATE" flag is kept apart from the listed parameters.
    const auto& generator = w->GetKarbisPresetInfo().Elements[3].Parameters;
    // Guards the access to entry 2 below and keeps the loop from passing merely because there was
    // nothing to look at.
    ASSERT_FALSE(generator.empty());
    for (const auto& p : generator)
        EXPECT_NE(p.Name, L"Karbis:gen:UPDATE");
    // Integers are truncated toward zero: 2.9 sets 2 ("Mode" runs 0 to 2).
    EXPECT_EQ(generator[2].Name, L"Karbis:gen:Mode");
    EXPECT_TRUE(w->SetParamValue(generator[2].Index, 2.9));
    EXPECT_EQ(w->GetParamValue(generator[2].Index), 2.0);
    // Returns the generator to mode 0 before the cycles that are measured.
    EXPECT_TRUE(w->SetParamValue(generator[2].Index, 0.0));
    // 50 cycles of 64 frames are 3200 frames, about 67 ms, which gives the meter time to reach its
    // silent reading before it is noted.
    for (int i = 0; i < 50; ++i)
        Cycle(*w, 0.0f);
    const double silent = w->GetParamValue(level);
    for (int i = 0; i < 50; ++i)
        Cycle(*w, 0.5f);
    // The 32-bit input reached the 64-bit chain as the level it has.
    EXPECT_GT(w->GetParamValue(level), silent + 20.0);
}

// One wrapper goes through the whole life of its parameters, so the steps build on each other: the
// comparison with saved values comes first, then number conversion, then the collections.
TEST_F(KarbisWrapper, ParametersConvertTrackChangesAndHideUpdateFlags) {
    const JSON::Value preset = Parse(
        L"{" + Element(L"in", L"InputElement", 0, 32, 2, L"") + L"," + Element(L"bq", L"BiquadElement", 1, 32, 2, L"\"in\"") +
        L"," + Element(L"drp", L"DRProc1Element", 2, 32, 2, L"\"bq\"") + L"," +
        Element(L"out", L"OutputElement", 3, 32, 2, L"\"drp\"") + L"}");
    auto w = Wrapper(preset);
    ASSERT_TRUE(w->IsValid());
    const media::KarbisProcessorInfo& info = w->GetKarbisPresetInfo();
    ASSERT_EQ(info.Elements.size(), 4u);
    EXPECT_EQ(info.ProcessorName, L"Karbis");
    EXPECT_EQ(w->GetElementType(1), L"BiquadElement");
    // The graph has elements 0 to 3. An index past the end gives a name, not an exception.
    EXPECT_EQ(w->GetElementType(4), L"Undefined");
    EXPECT_FALSE(w->AreParameterValuesChanged());

    // Finds a parameter's index by full name and stores its type through the reference. A missing
    // name records a failure and returns 0, and the type then keeps its earlier value.
    auto indexOf = [&](const std::wstring& name, audioprocessor::ParameterType& type) {
        for (const auto& e : info.Elements)
            for (const auto& p : e.Parameters)
                if (p.Name == name) {
                    type = p.Type;
                    return p.Index;
                }
        ADD_FAILURE() << text::UTF16_UTF8(name);
        // Written as 0u so that both return statements have the same type, which a lambda without
        // a declared return type requires.
        return 0u;
    };
    audioprocessor::ParameterType type{};
    const uint32_t gain = indexOf(L"Karbis:drp:InGain", type);
    const double saved = w->GetParamValue(gain);
    EXPECT_TRUE(w->SetParamValue(gain, 3.0));
    EXPECT_TRUE(w->AreParameterValuesChanged());
    // Changes are judged by comparing with the saved values, not by noting that something was set:
    // going back to the old value counts as unchanged.
    EXPECT_TRUE(w->SetParamValue(gain, saved));
    EXPECT_FALSE(w->AreParameterValuesChanged());
    // This mark is different: setting the saved value again does not lift it, and it stays until
    // UpdateSavedParameterValues takes the present values as saved.
    w->MarkParameterValuesUnsaved();
    EXPECT_TRUE(w->SetParamValue(gain, saved));
    EXPECT_TRUE(w->AreParameterValuesChanged());
    w->UpdateSavedParameterValues();
    EXPECT_FALSE(w->AreParameterValuesChanged());

    // Integers are truncated toward zero; constants are not written.
    const uint32_t curve = indexOf(L"Karbis:drp:Curve_Type", type);
    ASSERT_EQ(type, audioprocessor::ParameterType::Enum32);
    // Rounding would turn 1.9 into 2 and -0.9 into -1. Truncation gives 1 and 0, so a value
    // slightly below zero still lands on the first entry.
    EXPECT_TRUE(w->SetParamValue(curve, 1.9));
    EXPECT_EQ(w->GetParamValue(curve), 1.0);
    EXPECT_TRUE(w->SetParamValue(curve, -0.9));
    EXPECT_EQ(w->GetParamValue(curve), 0.0);
    const uint32_t meter = indexOf(L"Karbis:drp:DRP_Gain", type);
    EXPECT_EQ(type, audioprocessor::ParameterType::ConstFloat32);
    // The reading is kept because a refusal has to show twice: in the return value and in an
    // unchanged value.
    const double before = w->GetParamValue(meter);
    EXPECT_FALSE(w->SetParamValue(meter, 12.0));
    EXPECT_EQ(w->GetParamValue(meter), before);

    // The collections: tracked then constant parameters, and the owning element's parameters.
    const media::KarbisParamsCollection all = w->GetAllParameters();
    media::KarbisParamsCollection constants;
    w->GetAllConstParameters(constants);
    EXPECT_FALSE(constants.ParameterValues.empty());
    // Equal last entries show that the constant parameters close the full list, behind those
    // tracked for changes.
    EXPECT_EQ(all.ParameterValues.back().Index, constants.ParameterValues.back().Index);
    // The answer holds the values of the whole owning element, not just the one that was set, so a
    // client can refresh everything that depends on it.
    auto [elementValues, ok] = w->SetParamValueAndGetChangedParams(gain, 2.0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(elementValues.ParameterValues.size(), info.Elements[2].Parameters.size());
    EXPECT_TRUE(elementValues.ParameterValuesChanged);
    // The two failures differ: an element index past the end gives false in the pair, while an
    // unknown parameter index throws in SetParamValueAndGetChangedParams.
    EXPECT_FALSE(w->GetElementParameters(4).second);
    EXPECT_THROW(w->SetParamValueAndGetChangedParams(100000, 1.0), std::exception);
    // Starts with an entry so that the call must empty the vector, not merely add nothing to it.
    std::vector<uint32_t> updates{7};
    w->GetElementsToUpdate(updates);
    EXPECT_TRUE(updates.empty());

    // A wrapper with test elements reports no changes.
    auto tested = Wrapper(preset, true);
    ASSERT_TRUE(tested->IsValid());
    // Even the explicit mark has no effect here, whereas it did on the wrapper above.
    tested->MarkParameterValuesUnsaved();
    EXPECT_FALSE(tested->AreParameterValuesChanged());
}

// Saving happens while an audio thread runs cycles. Afterwards a second wrapper is driven by the
// test itself, which makes it possible to withhold cycles and see which commands depend on them.
TEST_F(KarbisWrapper, FilesAreWrittenOnlyUnderSafeNamesAndOnlyTheTapWaitsForACycle) {
    auto w = Wrapper(GainPreset(kHalfDb));
    ASSERT_TRUE(w->IsValid());
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        while (!stop.load())
            Cycle(*w, 0.25f);
    });
    // A refused name gives false and an empty string. An accepted one comes back with its
    // "custom:" prefix, ready for GetPreset.
    EXPECT_EQ(w->SaveProcessor(L"a/b"), (std::pair<bool, std::wstring>{false, L""}));
    EXPECT_EQ(w->SaveProcessor(L"my preset"), (std::pair<bool, std::wstring>{true, L"custom:my preset"}));
    EXPECT_TRUE(w->SaveElement(1, L"half"));
    // The graph has elements 0 to 2, so 3 is past the end. The next call has a valid element but a
    // name that would leave the folder.
    EXPECT_FALSE(w->SaveElement(3, L"half"));
    EXPECT_FALSE(w->SaveElement(1, L"../half"));
    // Needs a running cycle to be carried out, so it must come before the audio thread is stopped;
    // afterwards it would time out.
    EXPECT_TRUE(w->ConnectOutputTo(-1, 0));
    stop = true;
    audio.join();
    EXPECT_TRUE(sfs::exists(base / "customer" / "my preset.karbis"));
    EXPECT_TRUE(sfs::exists(base / "elements" / "half.karbis-SimpleGainElement"));
    // The element's own type selects the files, so the list names what could be loaded into
    // element 1.
    EXPECT_EQ(w->GetSavedFilesListForElement(1), (std::pair<bool, std::vector<std::wstring>>{true, {L"half"}}));

    // What was saved builds the same processor again, with its gain.
    auto [preset, name] = store->GetPreset(L"custom:my preset");
    EXPECT_EQ(name, L"custom:my preset");
    auto again = Wrapper(preset);
    ASSERT_TRUE(again->IsValid());
    // 0.5 at the input times the saved factor 0.5 is 0.25. A gain lost in saving would show as
    // another level.
    EXPECT_NEAR(Cycle(*again, 0.5f)[5], 0.25f, 1e-6);

    // Settings load on the calling thread, no cycle needed: the next cycle has them.
    {
        JSON::Value settings;
        // Made an object first, then filled through the index operators, which create the nested
        // "settings", "params" and entry 0 on the way.
        settings.SetTypeObject();
        settings[L"element_type"] = L"SimpleGainElement";
        settings[L"settings"][L"params"][0][L"type"] = L"Float32";
        settings[L"settings"][L"params"][0][L"name"] = L"Gain";
        // Twice the dB value is the factor squared: 0.5 * 0.5 = 0.25, so an input of 0.5 comes out
        // as 0.125 below.
        settings[L"settings"][L"params"][0][L"value"] = 2 * kHalfDb;
        EXPECT_TRUE(again->LoadElement(1, settings));
    }
    EXPECT_NEAR(Cycle(*again, 0.5f)[5], 0.125f, 1e-6);
    // The monitor tap changes a connection, on the audio thread. No cycle: it times out after
    // about a second and runs, on its own copy of the arguments, in a later cycle.
    const auto started = std::chrono::steady_clock::now();
    // No thread runs cycles at this point, so false here means "not done yet", not "refused": the
    // command stays queued and still takes effect.
    EXPECT_FALSE(again->ConnectOutputTo(0, 0));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The limit lies a little under a second to leave room for timer tolerance. An immediate
    // refusal would fail here.
    EXPECT_GE(waited, 0.9);
    EXPECT_NEAR(Cycle(*again, 0.5f)[5], 0.125f, 1e-6);  // this cycle runs the command at its end
    EXPECT_NEAR(Cycle(*again, 0.5f)[5], 0.5f, 1e-6);    // the output listens to the input
}

// Commands from several control threads at once while the audio thread runs cycles: each waits
// for the one in flight and then does what it was asked; only one that cannot be carried out
// (settings of another element type) fails. A save that answers true holds the settings.
TEST_F(KarbisWrapper, CommandsFromSeveralThreadsWaitTheirTurn) {
    auto w = Wrapper(GainPreset(kHalfDb));
    ASSERT_TRUE(w->IsValid());
    // The index is read before the threads start, so the threads share just the wrapper and the
    // counters.
    const uint32_t gain = w->GetKarbisPresetInfo().Elements[1].Parameters[0].Index;
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        while (!stop.load())
            Cycle(*w, 0.25f);
    });
    JSON::Value good;
    // Serves as the known good settings for later loads. It is taken while the audio thread is
    // already running, so it also covers a save during cycles.
    EXPECT_TRUE(w->SaveElement(1, good));
    // Same content with another element type, so a rejection can be due to nothing but the type.
    JSON::Value wrong = good;
    wrong[L"element_type"] = L"BiquadElement";
    constexpr int kRounds = 40;
    std::atomic<int> failures{0}, emptySaves{0}, wrongAccepted{0};
    // Counts failures in an atomic from the worker threads; the totals are checked once, after all
    // of them have joined.
    auto expect = [&](bool ok) { failures += ok ? 0 : 1; };
    std::vector<std::thread> control;
    control.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            JSON::Value saved;
            const bool ok = w->SaveElement(1, saved);
            expect(ok);
            // An answer of true with no settings in it would mean the save reported success before
            // it had its result.
            if (ok && saved.Find(L"settings") == nullptr)
                ++emptySaves;
            expect(w->LoadElement(1, good));
        }
    });
    control.emplace_back([&] {
        // These loads have to fail, and they keep competing with the valid commands for their
        // turn. They are counted separately so that a rejection does not look like a failure.
        for (int i = 0; i < kRounds; ++i)
            wrongAccepted += w->LoadElement(1, wrong) ? 1 : 0;
    });
    control.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Values are not compared in these rounds, since another thread may load its settings
            // between any two calls. What counts is that each call succeeds.
            expect(w->DefaultElement(1));
            expect(w->SetParamValue(gain, kHalfDb));
            expect(w->GetElementParameters(1).second);
        }
    });
    control.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            JSON::Value preset;
            expect(w->SaveProcessor(preset));
            expect(w->ConnectOutputTo(-1, 0));
        }
    });
    // The control threads are joined before the audio thread is told to stop. The other way round,
    // a pending ConnectOutputTo would find no cycle and time out.
    for (std::thread& t : control)
        t.join();
    stop = true;
    audio.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(emptySaves.load(), 0);
    EXPECT_EQ(wrongAccepted.load(), 0);
}

// Uses a description built by hand together with a real wrapper: the layout comes from the
// description, the current values from the wrapper.
TEST_F(KarbisWrapper, TheGuiDescriptionCompactsPagesAndRowsAndSharesWidths) {
    auto w = Wrapper(GainPreset(kHalfDb));
    ASSERT_TRUE(w->IsValid());
    // The four invented parameters all carry this index, because it is one for which the wrapper
    // can supply a value.
    const uint32_t gain = w->GetKarbisPresetInfo().Elements[1].Parameters[0].Index;
    media::KarbisProcessorInfo info;
    info.ProcessorName = L"Karbis";
    auto& e = info.Elements.emplace_back();
    e.Type = L"SimpleGainElement";
    e.Name = L"Karbis:sg";
    e.PageIndex = 3;
    e.PageName = L"Levels";
    // Type and range are the same for all; just the name, row and width matter to the layout.
    auto add = [&](std::wstring name, uint32_t row, float width) {
        auto& p = e.Parameters.emplace_back();
        p.Index = gain;
        p.Type = audioprocessor::ParameterType::Float32;
        p.Range = audioprocessor::ParameterRange::OfFloat32(-40, 40);
        p.Name = std::move(name);
        p.GuiRow = row;
        p.GuiWidth = width;
    };
    // The names probe how the element name is cut off: "Karbis:sg:Gain" becomes "Gain", while
    // "Karbis:sgX" has no colon after the element name and stays whole. The name equal to the
    // element's and the one of another element stay whole too.
    add(L"Karbis:sg:Gain", 0, 1.0f);
    add(L"Karbis:sgX", 0, 3.0f);
    // Row 1 is left out on purpose to see what becomes of a gap, and widths of 0 stand for
    // parameters that state none.
    add(L"Karbis:sg", 2, 0.0f);
    add(L"Karbis:other:Gain", 2, 0.0f);
    info.Elements.emplace_back().PageIndex = 1;  // no parameters: no page
    JSON::Value json;
    info.ToJsonRestApi(*w, json);
    // Page numbers 3 and 1 become a single page at position 0, because the element on page 1 has
    // no parameters to show.
    ASSERT_EQ(json[L"Pages"].ArraySize(), 1u);
    const JSON::Value& element = json[L"Pages"][0][L"Elements"][0];
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"Pages"][0][L"PageName"]), L"Levels");
    ASSERT_EQ(element[L"ElemRows"].ArraySize(), 3u);
    // The gap in the row numbers survives as an empty row, so a row's position in the array still
    // equals its GuiRow.
    EXPECT_EQ(element[L"ElemRows"][1][L"Parameters"].ArraySize(), 0u);
    const JSON::Value& row0 = element[L"ElemRows"][0][L"Parameters"];
    EXPECT_EQ(static_cast<const std::wstring&>(row0[0][L"Name"]), L"Gain");
    EXPECT_EQ(static_cast<const std::wstring&>(row0[1][L"Name"]), L"Karbis:sgX");
    // Widths become shares of their row: 1 and 3 give 1/4 and 3/4. In row 2 both are 0, so the row
    // is split evenly, 0.5 each.
    EXPECT_DOUBLE_EQ(static_cast<double>(row0[0][L"GuiWidth"]), 0.25);
    EXPECT_DOUBLE_EQ(static_cast<double>(row0[1][L"GuiWidth"]), 0.75);
    // The gain is held as a 32-bit float and was written with six decimals, so it is compared with
    // a tolerance.
    EXPECT_NEAR(static_cast<double>(row0[0][L"Value"]), kHalfDb, 1e-4);
    const JSON::Value& row2 = element[L"ElemRows"][2][L"Parameters"];
    EXPECT_EQ(static_cast<const std::wstring&>(row2[0][L"Name"]), L"Karbis:sg");
    EXPECT_EQ(static_cast<const std::wstring&>(row2[1][L"Name"]), L"Karbis:other:Gain");
    EXPECT_DOUBLE_EQ(static_cast<double>(row2[0][L"GuiWidth"]), 0.5);
    EXPECT_FALSE(static_cast<bool>(json[L"ParameterValuesChanged"]));
}

// ---------------------------------------------------------------- node

class KarbisNode : public KarbisFolder {
public:
    // The fixture's members are public because ExpectSwitchCycles, a free function, calls Pull.
    // The cross fade works in whole cycles: 500 ms are 24000 frames, or 23.4 cycles, rounded up to
    // 24, and 300 ms are 14400 frames, or 14.06 cycles, rounded up to 15.
    void SetUp() override {
        // Has to run first, since it creates the store that the node is built on.
        KarbisFolder::SetUp();
        node = media::CreateAudioProcessorKarbis(store);
        node->SetupProcessingCycle(48000, 1024);
        node->SetupCrossFade(500, 300);
    }
    // A constant stereo 32-bit source of 1024-frame buffers.
    std::shared_ptr<ScriptedSource> Constant(double value) {
        SourceSettings s = Settings(AudioCodecType::PCM32Float, 2, 1024);
        s.constant = value;
        auto source = std::make_shared<ScriptedSource>(s);
        // An audio tail lets a test pull dozens of cycles without scripting each step.
        source->SetTail(Step::Audio);
        node->ConnectMediaSource(source);
        return source;
    }
    // Pulls one cycle, which also moves the node's cross fade on by one, so the number of calls
    // matters in the tests below.
    std::vector<float> Pull() {
        media::MediaBuffer out = node->GetMediaData();
        EXPECT_TRUE(out.audio);
        // If no audio arrives, the samples keep -99, a value no expectation accepts, and the
        // caller's comparisons fail as well.
        std::vector<float> samples(2 * 1024, -99.0f);
        if (out.audio) {
            EXPECT_EQ(out.audio->GetNumPcmSamples(), 1024);
            out.audio->GetAudioSamplesFromBufferInterleaved(samples.data(), 0, 1024);
        }
        return samples;
    }

    std::shared_ptr<media::IAudioProcessorKarbis> node;
};

// The cycles after a switch at 48 kHz / 1024 from a factor `from` to `to` on a constant input:
// 24 of the old alone, 15 of a fade whose weight falls frame by frame, then the new alone.
void ExpectSwitchCycles(KarbisNode& t, double input, double from, double to, int cycles) {
    // Cycles count from 1, and the first pull after the switch must be the first one here. Earlier
    // pulls would shift the expected fade.
    for (int c = 1; c <= cycles; ++c) {
        const std::vector<float> out = t.Pull();
        for (int k = 0; k < 1024; ++k) {
            // Weight of the old signal. Cycle 25 starts at 1; cycle 32 at frame 512 has 8/15 -
            // 512/15360 = 0.5; the last frame of cycle 39 has 1/15360. Each cycle begins where the
            // previous one would have gone next, so there is no step between them.
            double w = c <= 24 ? 1.0 : c >= 40 ? 0.0 : (15.0 - (c - 25)) / 15.0 - k / (15.0 * 1024.0);
            const double expected = input * (from * w + to * (1.0 - w));
            // A failed ASSERT leaves just this helper, after the first bad frame, which avoids
            // thousands of messages; the calling test goes on.
            ASSERT_NEAR(out[2 * k], expected, 2e-6) << "cycle " << c << " frame " << k;
            ASSERT_NEAR(out[2 * k + 1], expected, 2e-6) << "cycle " << c << " frame " << k;
        }
    }
}

// With no preset set, the node still cuts its cycles of 1024 frames. The pull counts show that it
// takes from the source no more than it needs and keeps the rest for the next call.
TEST_F(KarbisNode, CyclesAreCutFromLargeAndSmallPulls) {
    const struct {
        int64_t frames;
        std::vector<int> pullsAfter;
    } cases[] = {{3000, {1, 1, 2, 2, 2, 3}}, {256, {4, 8, 12}}};
    for (const auto& c : cases) {
        // A new node for each case, because the frames left over from the case before would shift
        // the positions.
        node = media::CreateAudioProcessorKarbis(store);
        node->SetupProcessingCycle(48000, 1024);
        auto source = std::make_shared<ScriptedSource>(Settings(AudioCodecType::PCM32Float, 2, c.frames));
        source->SetTail(Step::Audio);
        node->ConnectMediaSource(source);
        for (size_t call = 0; call < c.pullsAfter.size(); ++call) {
            const media::MediaBuffer out = node->GetMediaData();
            ASSERT_TRUE(out.audio);
            // With 3000 frames per buffer, the third cycle ends at frame 3072 and needs a second
            // buffer, and the sixth ends at 6144 and needs a third. With 256 frames, four buffers
            // fill one cycle.
            EXPECT_EQ(source->Pulls(), c.pullsAfter[call]) << c.frames << " call " << call;
            const int64_t first = int64_t(call) * 1024;
            // Positions follow the frames given out, not the start of the source buffer they were
            // cut from.
            EXPECT_EQ(out.audio->GetAudioPositionCounter(), first);
            EXPECT_EQ(out.streamId, source->StreamId());
            std::vector<float> samples(2048);
            ASSERT_EQ(out.audio->GetAudioSamplesFromBufferInterleaved(samples.data(), 0, 1024), 1024);
            // Checks the ramp at every 37th frame. The ramp continues across calls, so a lost or
            // doubled frame at a cut changes the later values.
            for (int64_t k = 0; k < 1024; k += 37)
                for (uint32_t ch = 0; ch < 2; ++ch)
                    ASSERT_NEAR(samples[size_t(2 * k + ch)], RampValue(first + k, ch), 1e-6) << c.frames << " " << k;
        }
    }
}

// Half a cycle of stereo is followed by a mono and a 44.1 kHz buffer, then by the other half. The
// two foreign buffers come out first and unchanged, and the waiting half is neither lost nor sent
// out short.
TEST_F(KarbisNode, BuffersItCannotProcessPassWhileCollectedFramesWait) {
    auto queue = std::make_shared<QueuedSource>();
    node->ConnectMediaSource(queue);
    auto stereo = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);
    auto mono = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 1);
    auto other = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 44100, 2);
    std::vector<double> first(2 * 512), second(2 * 512);
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = 0.001 * double(i);
        second[i] = -0.001 * double(i);
    }
    queue->PushAudio(stereo, first);
    queue->PushAudio(mono, std::vector<double>(100, 0.5));
    queue->PushAudio(other, std::vector<double>(200, 0.25));
    queue->PushAudio(stereo, second);
    const media::MediaBuffer a = node->GetMediaData();
    ASSERT_TRUE(a.audio);
    EXPECT_EQ(a.audio->GetNumChannels(), 1u);
    const media::MediaBuffer b = node->GetMediaData();
    ASSERT_TRUE(b.audio);
    EXPECT_EQ(b.audio->GetSampleFrequency(), 44100u);
    std::vector<float> out = Pull();
    for (size_t i = 0; i < 1024; ++i) {
        // Index 0 to 1023 covers the 512 frames of the first stereo buffer in both channels; the
        // second buffer follows directly. The opposite signs would expose halves that were
        // swapped.
        ASSERT_NEAR(out[i], first[i], 1e-6) << i;
        ASSERT_NEAR(out[1024 + i], second[i], 1e-6) << i;
    }
}

TEST_F(KarbisNode, ASwitchSettlesThenFadesAndClearingFadesBack) {
    Constant(0.8);
    // Without a preset the node passes audio through, and an empty pointer is how it tells so.
    EXPECT_FALSE(node->GetProcessor());
    ASSERT_TRUE(node->SwitchPreset(GainPreset(kHalfDb), false));
    // 24 settling and 15 fading cycles leave two with the new gain alone, which shows that the
    // fade really ends.
    ExpectSwitchCycles(*this, 0.8, 1.0, 0.5, 41);
    ASSERT_TRUE(node->GetProcessor());
    // Clearing goes through the same settling and fade, with the pass-through as the incoming
    // side.
    node->ClearPreset();
    ExpectSwitchCycles(*this, 0.8, 0.5, 1.0, 41);
    EXPECT_FALSE(node->GetProcessor());
    EXPECT_FALSE(node->SwitchPreset(Parse(L"[1]"), false));
}

TEST_F(KarbisNode, OfTwoSwitchesBeforeACycleOnlyTheSecondIsHeard) {
    Constant(0.8);
    ASSERT_TRUE(node->SwitchPreset(GainPreset(kHalfDb), false));
    ASSERT_TRUE(node->SwitchPreset(GainPreset(2 * kHalfDb), false));
    // The fade goes from 1 straight to 0.25. Any trace of the first preset's 0.5 would miss the
    // expected samples.
    ExpectSwitchCycles(*this, 0.8, 1.0, 0.25, 41);
}

TEST_F(KarbisNode, GetProcessorDuringAFadeGivesTheIncomingInstance) {
    Constant(0.8);
    ASSERT_TRUE(node->SwitchPreset(GainPreset(kHalfDb), false));
    // One cycle lets the audio side take up the switch, which puts the node in its settling phase
    // with both sides present.
    Pull();
    auto incoming = node->GetProcessor();
    ASSERT_TRUE(incoming);
    const uint32_t gain = incoming->GetKarbisPresetInfo().Elements[1].Parameters[0].Index;
    // The gain is changed before the instance can be heard. It must be this very instance that
    // fades in, not a copy.
    EXPECT_TRUE(incoming->SetParamValue(gain, 2 * kHalfDb));
    // Runs cycles 2 to 39, so the pull after the loop is cycle 40, the first without the old
    // signal: 0.8 * 0.25 = 0.2.
    for (int c = 2; c < 40; ++c)
        Pull();
    EXPECT_NEAR(Pull()[100], 0.2, 1e-6);
    EXPECT_EQ(node->GetProcessor(), incoming);
}

// Destroying an instance frees memory, which has no place on the audio thread. The weak pointer
// lets the test see when that happens without keeping the instance alive.
TEST_F(KarbisNode, AnInstanceTheAudioThreadDropsIsReleasedByTheNextControlCall) {
    Constant(0.8);
    // Zero times still take one settling and one fading cycle, hence the two pulls after the first
    // switch.
    node->SetupCrossFade(0, 0);
    ASSERT_TRUE(node->SwitchPreset(GainPreset(kHalfDb), false));
    Pull();
    Pull();
    // The shared pointer returned here is a temporary and is gone after this line, so the test
    // holds no reference of its own.
    std::weak_ptr<media::IKarbisWrapper> first = node->GetProcessor();
    ASSERT_FALSE(first.expired());
    ASSERT_TRUE(node->SwitchPreset(GainPreset(2 * kHalfDb), false));
    for (int c = 0; c < 3; ++c)
        Pull();
    EXPECT_NEAR(Pull()[7], 0.2, 1e-6);
    // The audio thread has let go of it, but it is destroyed only on the control side.
    EXPECT_FALSE(first.expired());
    // This call matters for its side effect: asking for the processor also releases what the audio
    // side has dropped.
    EXPECT_TRUE(node->GetProcessor());
    EXPECT_TRUE(first.expired());
}

TEST_F(KarbisNode, FormatSuggestionsAndCycleChangesWhileAnInstanceRuns) {
    auto source = Constant(0.5);
    // Suggestions carry a stream id, so the node has to know the stream before they mean anything.
    node->GetMediaData();  // adopts the stream
    const media::MediaStreamID id = source->StreamId();
    // Undefined as an answer means refused, as for the 16-bit and the planar format. Undefined as
    // a question asks for the present format and changes nothing.
    EXPECT_EQ(node->SuggestAudioFormat(AudioCodecType::PCM16Fixed, id), AudioCodecType::Undefined);
    EXPECT_EQ(node->SuggestAudioFormat(AudioCodecType::PCM32FloatP, id), AudioCodecType::Undefined);
    EXPECT_EQ(node->SuggestAudioFormat(AudioCodecType::Undefined, id), AudioCodecType::PCM32Float);
    EXPECT_EQ(node->SuggestAudioFormat(AudioCodecType::PCM64Float, id), AudioCodecType::PCM64Float);
    EXPECT_EQ(node->GetMediaData().audio->GetAudioCodecType(), AudioCodecType::PCM64Float);

    // Accepted, because no processor exists yet. Later this becomes the size that the refused
    // changes must leave in place.
    EXPECT_EQ(node->SuggestAudioBufferSampleSize(512, id), 512);
    ASSERT_TRUE(node->SwitchPreset(GainPreset(kHalfDb), false));
    // Emptied so that the count below covers just the three attempts that follow.
    karbis_test::ProcessLog()->Clear();
    // The size is 512 by now, so this asks for a real change although SetUp used the same numbers.
    // It and the next two calls are all ignored while an instance runs.
    node->SetupProcessingCycle(48000, 1024);
    node->SuggestAudioBufferSampleSize(256, id);
    node->SetupProcessingCycle(44100, 0);
    // A size of 0 is a question and returns the current one.
    EXPECT_EQ(node->SuggestAudioBufferSampleSize(0, id), 512);
    // Three refused changes leave one entry: the refusal is logged once, not at each attempt.
    EXPECT_EQ(karbis_test::ProcessLog()->Count(), 1u);
    EXPECT_EQ(node->GetMediaData().audio->GetNumPcmSamples(), 512);
    // Once the processor is cleared and gone, the cycle may change again.
    node->ClearPreset();
    // Clearing is not enough by itself; cycles have to run before the instance is gone and the
    // size is free again.
    for (int c = 0; c < 40; ++c)
        node->GetMediaData();
    node->SetupProcessingCycle(48000, 1024);
    EXPECT_EQ(node->SuggestAudioBufferSampleSize(0, id), 1024);
}

// Right after a switch, before the audio thread has taken it, the node hands out the instance
// the switch asked for, also on a node that had none: a command that follows a switch finds
// it, not the pass-through.
TEST_F(KarbisNode, TheProcessorOfASwitchIsThereAtOnce) {
    Constant(0.5);
    ASSERT_TRUE(node->SwitchPreset(GainPreset(kHalfDb), false));
    // No cycle has run since the switch, so this instance comes from the request itself.
    const auto first = node->GetProcessor();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->GetElementParameters(1).second);
    ASSERT_TRUE(node->SwitchPreset(GainPreset(2 * kHalfDb), false));
    const auto second = node->GetProcessor();
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    // The same holds for clearing: the answer is empty at once, although no cycle has carried it
    // out.
    node->ClearPreset();
    EXPECT_FALSE(node->GetProcessor());
}

TEST_F(KarbisNode, SwitchesFromTheControlThreadWhileTheAudioThreadPulls) {
    Constant(0.5);
    // 20 ms are 960 frames, less than one cycle, so settling and fading take one cycle each and a
    // switch is complete within two.
    node->SetupCrossFade(20, 20);
    std::atomic<bool> done{false};
    std::atomic<int> cycles{0};
    std::thread audio([&] {
        while (!done.load()) {
            const media::MediaBuffer out = node->GetMediaData();
            ASSERT_TRUE(out.audio);
            ++cycles;
        }
    });
    for (int i = 0; i < 30; ++i) {
        // Every fifth round clears, so the transitions include those to and from the pass-through,
        // not just from one gain to another.
        if (i % 5 == 4)
            node->ClearPreset();
        else
            ASSERT_TRUE(node->SwitchPreset(GainPreset(i % 2 ? kHalfDb : 0.0), false));
        // Waits for three more cycles, enough for the two that a switch takes, so that old
        // instances are really dropped while the loop runs. The time limit keeps a stalled audio
        // thread from hanging the test.
        const int seen = cycles.load();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (cycles.load() < seen + 3 && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        // The shared pointer keeps the instance alive while its parameters are read, even if the
        // audio thread drops it at that moment.
        if (auto w = node->GetProcessor())
            w->GetAllParameters();
    }
    done = true;
    audio.join();
    EXPECT_GT(cycles.load(), 30);
}

// The check that guards the processor's input and its pass-through output, on both sample
// types: every kind of value that is not finite is found at every place of the window, the
// vector body and the tail alike; finite extremes and values outside the window are not.
template <class S>
void CheckFiniteScan(AudioCodecType codec) {
    // The window covers frames 3 to 32, that is samples 6 to 65 of 74. Its 60 samples are no
    // multiple of 8 or 16, so a scan in blocks of that size has a remainder to handle.
    constexpr int64_t kFrames = 37, kOffset = 3, kWindow = 30;
    constexpr size_t kSamples = size_t(kFrames) * 2;
    using limits = std::numeric_limits<S>;
    const S notFinite[] = {limits::quiet_NaN(), -limits::quiet_NaN(), limits::signaling_NaN(), limits::infinity(),
                           -limits::infinity()};
    // The extremes are here to catch a test that adds or multiplies samples: the largest finite
    // values would overflow to infinity and be reported wrongly.
    const S finite[] = {limits::max(), limits::lowest(), limits::min(), limits::denorm_min(), -limits::denorm_min(),
                        S(-0.0), S(1)};
    const auto format = std::make_shared<const media::AudioFormat>(codec, 48000, 2);
    auto buffer = media::AudioBuffer::Allocate(format, media::SampleCounter(kFrames));
    ASSERT_TRUE(buffer);
    auto scan = [&](const std::vector<S>& samples) {
        buffer->PutAudioSamplesToBufferInterleaved(samples.data(), 0, kFrames);
        return media::karbis_wrapper::AllFinite(*buffer, kOffset, kWindow);
    };
    for (const S value : finite)
        EXPECT_TRUE(scan(std::vector<S>(kSamples, value))) << double(value);
    for (const S value : notFinite) {
        for (size_t i = 0; i < kSamples; ++i) {
            // One bad value in an otherwise ordinary buffer, moved through all 74 places, so each
            // position is tested alone.
            std::vector<S> samples(kSamples, S(0.25));
            samples[i] = value;
            // Computed in samples: from 3 * 2 = 6 up to, but not including, 33 * 2 = 66. Outside
            // it the value must be ignored, since those frames are not part of the request.
            const bool inside = i >= size_t(kOffset) * 2 && i < size_t(kOffset + kWindow) * 2;
            EXPECT_EQ(scan(samples), !inside) << "value " << double(value) << " at sample " << i;
        }
    }
}

TEST(KarbisFiniteScan, FindsEveryValueThatIsNotFiniteInsideTheWindowOnly) {
    CheckFiniteScan<float>(AudioCodecType::PCM32Float);
    CheckFiniteScan<double>(AudioCodecType::PCM64Float);
}

// A full chain (filter, equaliser, dynamics, limiter, stereo base, gate, leveller) with one
// NaN and one +infinity at the node's input: they enter the graph as 0 and are counted in the
// node's statistics, the output stays finite, and one second on (longer than any release time
// of these elements) it is the output of the undisturbed programme again.
TEST_F(KarbisNode, SamplesThatAreNotFiniteEnterAsZeroAndAreCounted) {
    const JSON::Value preset = Parse(
        L"{" + Element(L"in", L"InputElement", 0, 32, 2, L"") + L"," +
        Element(L"bq", L"BiquadElement", 1, 32, 2, L"\"in\"") + L"," +
        Element(L"eq", L"BiquadPareqElement", 2, 32, 2, L"\"bq\"", L",\"numfilters\":3") + L"," +
        Element(L"drp", L"DRProc1Element", 3, 32, 2, L"\"eq\"") + L"," +
        Element(L"lim", L"LimitterElement", 4, 32, 2, L"\"drp\"") + L"," +
        Element(L"sb", L"StereoBaseElement", 5, 32, 2, L"\"lim\"") + L"," +
        Element(L"ng", L"NoiseGateElement", 6, 32, 2, L"\"sb\"") + L"," +
        Element(L"lev", L"LevellerElement", 7, 32, 2, L"\"ng\"") + L"," +
        Element(L"out", L"OutputElement", 8, 32, 2, L"\"lev\"") + L"}");
    constexpr int kBuffers = 200;  // 4.3 s of 1024 frames
    // Frame numbers, not sample numbers: 70000 falls in buffer 68 at frame 368 and 80000 in buffer
    // 78 at frame 128, so each lies inside a buffer and well after the start.
    constexpr size_t kNanAt = 70000, kInfinityAt = 80000;
    const auto format = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);
    std::vector<float> outputs[2];
    // Run 0 is the undisturbed reference, run 1 the same programme with the two bad samples.
    for (int run = 0; run < 2; ++run) {
        // The second run gets a node of its own, because filters and levellers carry state that
        // would make the outputs differ anyway.
        auto n = run == 0 ? node : media::CreateAudioProcessorKarbis(store);
        n->SetupProcessingCycle(48000, 1024);
        n->SetupCrossFade(0, 0);
        auto source = std::make_shared<QueuedSource>();
        for (int b = 0; b < kBuffers; ++b) {
            std::vector<double> samples(2 * 1024);
            for (size_t k = 0; k < 1024; ++k) {
                const size_t i = size_t(b) * 1024 + k;
                samples[2 * k] = 0.3 * std::sin(2 * M_PI * 440.0 * double(i) / 48000.0);
                samples[2 * k + 1] = 0.2 * std::sin(2 * M_PI * 1250.0 * double(i) / 48000.0);
                // The NaN goes into the left channel and the infinity into the right, so both
                // channels are covered.
                if (run == 1 && i == kNanAt)
                    samples[2 * k] = std::nan("");
                if (run == 1 && i == kInfinityAt)
                    samples[2 * k + 1] = HUGE_VAL;
            }
            source->PushAudio(format, samples);
        }
        n->ConnectMediaSource(source);
        // Switched on before the first pull, so that both bad samples fall within the counted
        // time.
        n->EnableStatistic(true);
        ASSERT_TRUE(n->SwitchPreset(preset, false));
        for (int b = 0; b < kBuffers; ++b) {
            const media::MediaBuffer out = n->GetMediaData();
            ASSERT_TRUE(out.audio) << b;
            ASSERT_EQ(out.audio->GetNumPcmSamples(), 1024);
            std::vector<float> samples(2 * 1024);
            out.audio->GetAudioSamplesFromBufferInterleaved(samples.data(), 0, 1024);
            outputs[run].insert(outputs[run].end(), samples.begin(), samples.end());
        }
        std::wostringstream statistics;
        n->CollectStatistic(statistics);
        // Compares the finding with the run number, so the reference run must also not show a
        // count of 2.
        EXPECT_EQ(statistics.str().find(L"NonFiniteCnt=2") != std::wstring::npos, run == 1)
            << text::UTF16_UTF8(statistics.str());
    }
    size_t notFinite = 0, astray = 0;
    double peak = 0;
    for (size_t i = 0; i < outputs[0].size(); ++i) {
        peak = std::max(peak, double(std::fabs(outputs[0][i])));
        notFinite += std::isfinite(outputs[1][i]) ? 0 : 1;
        // i counts samples, so i / 2 is the frame. The comparison starts at frame 128000, one
        // second after the infinity, and covers the remaining 76800 frames.
        if (i / 2 >= kInfinityAt + 48000 && std::fabs(outputs[1][i] - outputs[0][i]) > 1e-4)
            ++astray;
    }
    // A chain that gave silence would pass the two checks below; this one demands that the
    // programme really got through.
    EXPECT_GT(peak, 0.05);
    EXPECT_EQ(notFinite, 0u);
    EXPECT_EQ(astray, 0u) << "samples away from the undisturbed output one second after";
}

// Measures the gain with an outside tool on a real file, so an error shared by the node and the
// test's own arithmetic would still show.
TEST_F(KarbisNode, AHalfGainPresetOnAWaveFileReadsSixDecibelsLowerWithSox) {
    if (!HasTool("sox"))
        GTEST_SKIP() << "sox missing";
    const sfs::path wav = base / "tone.wav";
    const sfs::path raw = base / "out.f32";
    RunCommand("sox -n -r 48000 -c 2 -b 32 -e floating-point '" + wav.string() + "' synth 2 sine 997 gain -3 2>&1");
    auto file = media::OpenMediaFile(text::UTF8_UTF16(wav.string()));
    ASSERT_TRUE(file);
    // 700 frames do not divide into cycles of 1024, so the node has to join and cut file buffers
    // all the way.
    file->SetDefaultBufferSize(700);
    ASSERT_TRUE(file->SetupAudioStreaming(0, std::make_shared<media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2), L"tone"));
    node->ConnectMediaSource(file);
    node->SetupCrossFade(0, 0);
    ASSERT_TRUE(node->SwitchPreset(GainPreset(kHalfDb), false));
    // One settling and one fading cycle, then the processed programme; the same frames of the
    // input are measured from the file.
    std::ofstream out(raw, std::ios::binary);
    // Two seconds are 96000 frames, or 93.75 cycles, so the loop normally ends when the file does,
    // and 200 is just an upper limit.
    int cycles = 0;
    for (; cycles < 200; ++cycles) {
        const media::MediaBuffer b = node->GetMediaData();
        if (!b.audio)
            break;
        if (cycles < 2)
            continue;
        // Sized by the frames actually delivered, since the last buffer of the file may hold fewer
        // than a full cycle.
        std::vector<float> samples(size_t(2 * b.audio->GetNumPcmSamples()));
        b.audio->GetAudioSamplesFromBufferInterleaved(samples.data(), 0, b.audio->GetNumPcmSamples());
        out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    }
    // Flushes the data; the file has to be complete before the other program reads it.
    out.close();
    ASSERT_GT(cycles, 80);
    // The "s" suffix makes sox count in samples per channel. The first 2048 are cut from the input
    // because the two cycles they belong to were not written to the output.
    const std::string frames = std::to_string(2 * 1024) + "s";
    const std::string length = std::to_string((cycles - 2) * 1024) + "s";
    // The label is 18 characters long, so the number starts right behind it. If it is missing, -1
    // is returned and fails the checks for a level above zero.
    auto rms = [](const std::string& text) {
        const size_t at = text.find("RMS     amplitude:");
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 18));
    };
    // sox prints its statistics on the error stream, which is why it is redirected into the
    // captured text.
    const double input = rms(RunCommand("sox '" + wav.string() + "' -n trim " + frames + " " + length + " stat 2>&1"));
    const double output = rms(RunCommand("sox -t f32 -r 48000 -c 2 '" + raw.string() + "' -n stat 2>&1"));
    ASSERT_GT(input, 0.0);
    ASSERT_GT(output, 0.0);
    // 20 * log10(2) is 6.0206, the drop expected for a factor of one half.
    EXPECT_NEAR(20.0 * std::log10(input / output), 6.02, 0.01);
}

}  // namespace karbis_processor_test
