/*
 * Exercises two sides of the Karbis preset code: a preset store that reads and deletes files below
 * a folder, and the records that describe a processor and turn themselves into JSON and back. The
 * store tests write small files first, ask the store by name, then look at the folder again to see
 * what a call did to it. The record tests need no folder: they build or parse a value, convert it,
 * and compare fields or the written text. Factory presets lie directly in the base folder,
 * customer presets in "customer" and element presets in "elements", and the expectations rest on
 * that layout.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "_karbis/audio-processor-karbis.h"
#include "json/json_value.h"
#include "text/text_conv.h"

namespace karbis_presets_info_test {

using audioprocessor::ParameterRange;
using audioprocessor::ParameterType;
namespace sfs = std::filesystem;

// Gives each test its own empty base folder and a store opened on it. The store is created before
// the folder exists; the folder appears with the first Write, so a test must write before it takes
// a Snapshot.
class KarbisPresetStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side in different folders. Tests
        // within one process reuse the same path one after another.
        base = sfs::path(text::UTF16_UTF8(karbis_test::TempRoot())) / ("karbis-store-" + std::to_string(getpid()));
        // A run that was aborted never reached TearDown, so leftovers under a reused process id
        // are removed here. Removing a path that does not exist is no error.
        sfs::remove_all(base);
        // Given without a trailing separator.
        store = media::GetAudioProcessorKarbisPresets(text::UTF8_UTF16(base.string()));
    }
    void TearDown() override { sfs::remove_all(base); }

    // Creates missing parent folders, so a test can name "customer/sub/y.karbis" straight away. An
    // existing file of that name is replaced.
    void Write(const sfs::path& relative, const std::string& content) {
        sfs::create_directories((base / relative).parent_path());
        // The stream is a temporary and closes at the end of the statement, so the content is on
        // disk before the store is asked for it.
        std::ofstream(base / relative) << content;
    }
    // Every file under the base folder with its content.
    std::map<std::string, std::string> Snapshot() const {
        // Keyed by full path, so two snapshots compare equal whatever order the directory iterator
        // chose. Directories themselves are not recorded: a new empty folder would not show as a
        // difference.
        std::map<std::string, std::string> files;
        for (const auto& entry : sfs::recursive_directory_iterator(base))
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path());
                files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
            }
        return files;
    }

    // Removed with all its content before and after each test, so nothing that must outlive a test
    // belongs in it.
    sfs::path base;
    std::shared_ptr<media::IAudioProcessorKarbisPresets> store;
};

// The steps share one folder and their order matters: the lookups need customer/a.karbis, which
// the deletions at the end remove.
TEST_F(KarbisPresetStore, ListsFactoryThenCustomerPresetsAndElementPresetsByType) {
    // "b" is written before "a", yet the list must give a first, so the expected order is not that
    // of creation.
    Write("b.karbis", "{\"n\":2}");
    Write("a.karbis", "{\"n\":1}");
    // This file, the one with nothing before ".karbis" and the directory x.karbis must all be
    // missing from the list: the extension has to end the name, the name may not be empty, and the
    // entry has to be a file.
    Write("a.karbis.bak", "{}");
    Write(".karbis", "{}");
    sfs::create_directories(base / "x.karbis");
    Write("customer/c.karbis", "{\"n\":3}");
    Write("customer/a.karbis", "{\"n\":4}");
    // "SimpleGainElement" ends in "GainElement". The type must therefore be matched right after
    // ".karbis-"; a plain comparison of the end would list q under GainElement as well.
    Write("elements/p.karbis-GainElement", "{}");
    Write("elements/q.karbis-SimpleGainElement", "{}");
    EXPECT_EQ(store->GetPresetsList(),
              (std::vector<std::wstring>{L"factory:a", L"factory:b", L"custom:a", L"custom:c"}));
    EXPECT_EQ(store->GetElementPresetsList(L"GainElement"), std::vector<std::wstring>{L"p"});
    EXPECT_EQ(store->GetElementPresetsList(L"SimpleGainElement"), std::vector<std::wstring>{L"q"});

    // Each file holds a different n, so n tells which file was really read, independently of the
    // name returned. "factory:c" shows that the prefix is no hard restriction: no factory c exists
    // and the customer one is found.
    const struct {
        const wchar_t* asked;
        const wchar_t* found;
        long n;
    } lookups[] = {
        {L"a", L"factory:a", 1},         // factory first without a prefix
        {L"factory:a", L"factory:a", 1},
        {L"custom:a", L"custom:a", 4},   // an explicit customer name reads the customer file
        {L"c", L"custom:c", 3},
        {L"factory:c", L"custom:c", 3},
    };
    for (const auto& l : lookups) {
        // The second result is the full name of the preset that was found, with its prefix, not an
        // echo of the name that was asked for.
        auto [preset, name] = store->GetPreset(l.asked);
        EXPECT_EQ(name, l.found) << text::UTF16_UTF8(l.asked);
        EXPECT_EQ(preset.TryGet<long>(L"n", 0), l.n) << text::UTF16_UTF8(l.asked);
    }
    // A missing preset is reported by an empty name and an undefined value, without an exception.
    EXPECT_EQ(store->GetPreset(L"nothing").second, L"");
    EXPECT_EQ(store->GetPreset(L"nothing").first.Type(), JSON::ObjectType_Undefined);

    // No x.karbis exists anywhere: the path for a customer preset is computed, not looked up, so
    // it can serve for a file still to be written. The "factory:" prefix is exchanged for
    // "custom:".
    const std::wstring customer = text::UTF8_UTF16((base / "customer" / "x.karbis").string());
    EXPECT_EQ(store->GetProcCustomPresetPath(L"factory:x"), std::make_pair(customer, std::wstring(L"custom:x")));
    // The work folder path ends in a separator although the base was given without one, so a file
    // name can be appended directly.
    EXPECT_EQ(store->GetProcWorkDirPath(), text::UTF8_UTF16((base / "work").string()) + L"/");
    // Deleting "factory:a" deletes the customer preset a, never the factory file.
    EXPECT_TRUE(store->DeleteProcCustomPreset(L"factory:a"));
    EXPECT_TRUE(sfs::exists(base / "a.karbis"));
    EXPECT_FALSE(sfs::exists(base / "customer" / "a.karbis"));
    EXPECT_TRUE(store->DeleteElementPreset(L"p", L"GainElement"));
    EXPECT_FALSE(sfs::exists(base / "elements" / "p.karbis-GainElement"));
}

// A name becomes part of a path, so one with a separator, a control character or only dots, or an
// empty one, must be turned down by lookup, path building and deletion alike.
TEST_F(KarbisPresetStore, NamesThatCouldLeaveTheirFolderAreRefusedByEveryOperation) {
    // These files are what the bad names would reach if they were simply joined: from "customer",
    // "../x" leads to x.karbis; from "elements", "../outside" leads to outside.karbis-GainElement.
    // Without them a refusal would look the same as a file not found.
    Write("x.karbis", "{\"outside\":1}");
    Write("customer/sub/y.karbis", "{}");
    Write("elements/x.karbis-GainElement", "{}");
    Write("outside.karbis-GainElement", "{}");
    // Taken after the last Write, so a difference at the end can only come from a store call.
    const auto before = Snapshot();
    for (const wchar_t* bad : {L"../x", L"a/b", L"", L"..", L".", L"custom:", L"custom:../x", L"sub/y",
                               L"a\\b", L"tab\there", L"../outside"}) {
        const std::string what = text::UTF16_UTF8(bad);
        EXPECT_EQ(store->GetPreset(bad).second, L"") << what;
        EXPECT_EQ(store->GetProcCustomPresetPath(bad), (std::pair<std::wstring, std::wstring>{})) << what;
        EXPECT_FALSE(store->DeleteProcCustomPreset(bad)) << what;
        EXPECT_EQ(store->GetElementPresetPath(bad, L"GainElement"), L"") << what;
        EXPECT_FALSE(store->DeleteElementPreset(bad, L"GainElement")) << what;
    }
    // The element type is part of the file name too, so it is checked like the preset name.
    EXPECT_TRUE(store->GetElementPresetsList(L"../GainElement").empty());
    // Return values alone would not reveal a deletion that happened and was then reported as
    // false; the folder comparison does.
    EXPECT_EQ(Snapshot(), before);
    // A space is an ordinary character.
    EXPECT_NE(store->GetElementPresetPath(L"my preset", L"GainElement"), L"");
}

// ---------------------------------------------------------------- processor description

media::KarbisParameterInfo Parameter(uint32_t index, ParameterType type, ParameterRange range, std::wstring name,
                                     uint32_t row = 0, float width = 1.0f) {
    // Fields without an argument, such as Enum and GuiColor, keep their defaults and are set by
    // the test that needs them.
    media::KarbisParameterInfo p;
    p.Index = index;
    p.Type = type;
    p.Range = range;
    p.Name = std::move(name);
    p.GuiRow = row;
    p.GuiWidth = width;
    return p;
}

// Each row fixes the decimals and the scale for a type and range. Integer types get 0 decimals;
// for floating types fewer are shown as the span grows: 0.05 wide gives 5, 2 wide gives 4, 60 wide
// gives 2, 19980 wide gives 0. The two logarithmic rows start above zero and span factors of 1000
// and 100.
TEST(KarbisProcessorInfo, ScaleFieldsAndRangeKindsFollowTheType) {
    const struct {
        ParameterType type;
        ParameterRange range;
        uint32_t digits;
        bool logarithmic;
        JSON::ObjectType_t written;
    } cases[] = {
        {ParameterType::Int32, ParameterRange::OfInt32(-60, 0), 0, false, JSON::ObjectType_Integer},
        {ParameterType::Float32, ParameterRange::OfFloat32(-60, 0), 2, false, JSON::ObjectType_Double},
        {ParameterType::Float64, ParameterRange::OfFloat64(20, 20000), 0, true, JSON::ObjectType_Double},
        {ParameterType::ConstFloat32, ParameterRange::OfFloat32(0.01f, 1), 4, true, JSON::ObjectType_Double},
        {ParameterType::Float32, ParameterRange::OfFloat32(-1, 1), 4, false, JSON::ObjectType_Double},
        {ParameterType::Float64, ParameterRange::OfFloat64(0, 0.05), 5, false, JSON::ObjectType_Double},
        {ParameterType::Int64, ParameterRange::OfInt64(-5, 5000000000), 0, false, JSON::ObjectType_Integer},
    };
    for (const auto& c : cases) {
        media::KarbisProcessorGuiPar par;
        // Assigns just the base part of the record. NumFractionDigits and Logarithmic are not
        // touched by it and are filled by SetScaleFields, which reads the type and range and so
        // has to come afterwards.
        static_cast<media::KarbisParameterInfo&>(par) = Parameter(3, c.type, c.range, L"p");
        par.SetScaleFields();
        EXPECT_EQ(par.NumFractionDigits, c.digits) << int(c.type);
        EXPECT_EQ(par.Logarithmic, c.logarithmic) << int(c.type);
        JSON::Value json;
        par.ToJson(json);
        EXPECT_EQ(json[L"RangeMin"].Type(), c.written);
        // A row of 0 and an empty Enum are left out of the JSON, so a reader must take a missing
        // key as the default.
        EXPECT_EQ(json.Find(L"GuiRow"), nullptr);
        EXPECT_EQ(json.Find(L"Enum"), nullptr);
        EXPECT_EQ(static_cast<const std::wstring&>(json[L"ScaleType"]), c.logarithmic ? L"Logarythmic" : L"Linear");
        // What is written reads back as the same range.
        media::KarbisParameterInfo back;
        // ASSERT, because the range of a record that failed to read would say nothing.
        ASSERT_TRUE(back.FromJson(json));
        EXPECT_EQ(back.Range.i64.min, par.Range.i64.min);
        EXPECT_EQ(back.Range.i64.max, par.Range.i64.max);
    }
}

// Required are an Index that fits 32 unsigned bits, a known Type and both range ends. 4294967295
// is the largest index, and one more is refused instead of wrapping to 0. A range end that does
// not fit the type, such as 1e30 for Int32, is refused too.
TEST(KarbisProcessorInfo, FromJsonRefusesWhatCannotBeAParameterOrElement) {
    const struct {
        const wchar_t* text;
        bool ok;
    } parameters[] = {
        {LR"({"Index":4294967295,"Type":"Float32","RangeMin":0,"RangeMax":1})", true},
        {LR"({"Index":4294967296,"Type":"Float32","RangeMin":0,"RangeMax":1})", false},
        {LR"({"Index":-1,"Type":"Float32","RangeMin":0,"RangeMax":1})", false},
        {LR"({"Index":1.5,"Type":"Float32","RangeMin":0,"RangeMax":1})", false},
        {LR"({"Type":"Float32","RangeMin":0,"RangeMax":1})", false},
        {LR"({"Index":1,"Type":"Float32","RangeMin":0})", false},
        {LR"({"Index":1,"Type":"Nothing","RangeMin":0,"RangeMax":1})", false},
        {LR"({"Index":1,"RangeMin":0,"RangeMax":1})", false},
        {LR"({"Index":1,"Type":"Int32","RangeMin":0,"RangeMax":1e30})", false},
        {LR"({"Index":1,"Type":"Enum32","RangeMin":0,"RangeMax":1,"Enum":"a"})", false},
        {LR"({"Index":1,"Type":"Enum32","RangeMin":0,"RangeMax":1,"Enum":["a",2]})", false},
        {LR"({"Index":1,"Type":"Enum32","RangeMin":0,"RangeMax":1,"Enum":["a","b"],"GuiWidth":"x"})", true},
    };
    for (const auto& c : parameters) {
        JSON::Value json;
        ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(c.text), json));
        media::KarbisParameterInfo p;
        EXPECT_EQ(p.FromJson(json), c.ok) << text::UTF16_UTF8(c.text);
        if (c.ok) {
            // Holds for both accepted rows: one has no GuiWidth and the other a string there. A
            // display field of the wrong kind falls back to 0 and does not reject the parameter.
            EXPECT_EQ(p.GuiWidth, 0.0f);
        }
    }
    // One bad part rejects the whole processor: an unknown element type or an incomplete parameter
    // is not skipped. "Parameters" may be absent, but if it is there it must be an array;
    // "Elements" must be present.
    const struct {
        const wchar_t* text;
        bool ok;
    } processors[] = {
        {LR"({"ProcessorName":"K","Elements":[{"Type":"GainElement"}]})", true},
        {LR"({"ProcessorName":"K","Elements":[{"Type":"Gain"}]})", false},
        {LR"({"ProcessorName":"K","Elements":[{"Type":"GainElement","Parameters":{}}]})", false},
        {LR"({"ProcessorName":"K","Elements":[{"Type":"GainElement","Parameters":[{"Index":1}]}]})", false},
        {LR"({"ProcessorName":"K"})", false},
        {LR"({"ProcessorName":"K","Elements":{}})", false},
        {LR"([1,2])", false},
    };
    for (const auto& c : processors) {
        JSON::Value json;
        ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(c.text), json));
        media::KarbisProcessorInfo info;
        EXPECT_EQ(info.FromJson(json), c.ok) << text::UTF16_UTF8(c.text);
    }
}

// Writing, reading and writing again must give the same text. This catches a field that is written
// but not read back; a field that ToJson leaves out would go unnoticed.
TEST(KarbisProcessorInfo, RecordsAndCollectionsRoundTripThroughJson) {
    media::KarbisProcessorInfo info;
    info.ProcessorName = L"Karbis";
    media::KarbisElementInfo& element = info.Elements.emplace_back();
    element.Type = L"BiquadElement";
    element.Descr = L"Biquad";
    element.Name = L"Karbis:bq";
    element.NumSources = 1;
    element.PageIndex = 2;
    element.PageName = L"Tone";
    // The range 0 to 2 goes with the three names in Enum, one for each value. Row, width and
    // colour differ from their defaults here so that they are really carried through.
    element.Parameters.push_back(Parameter(7, ParameterType::Enum32, ParameterRange::OfInt32(0, 2), L"Karbis:bq:Type", 1, 0.5f));
    element.Parameters.back().Enum = {L"Off", L"LP", L"HP"};
    element.Parameters.back().GuiColor = 3;
    element.Parameters.push_back(Parameter(8, ParameterType::Float64, ParameterRange::OfFloat64(20, 20000), L"Karbis:bq:Freq"));
    JSON::Value json;
    info.ToJson(json);
    media::KarbisProcessorInfo back;
    ASSERT_TRUE(back.FromJson(json));
    JSON::Value again;
    back.ToJson(again);
    EXPECT_EQ(again.GetString(), json.GetString());
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"ProcessorName"]), L"Karbis");

    // The exact text is compared, so key order and number form count: the value 2 has to be
    // written as 2.0, which keeps it a floating-point number for a reader.
    media::KarbisParamsCollection collection;
    collection.ParameterValues = {{7, 2.0}, {8, 1000.5}};
    collection.ParameterValuesChanged = true;
    JSON::Value values;
    collection.ToJson(values);
    EXPECT_EQ(values.GetString(),
              LR"({"ParameterValues":[{"Index":7,"Value":2.0},{"Index":8,"Value":1000.5}],"ParameterValuesChanged":true})");
    // A 4-byte index beside an 8-byte value makes 12 bytes only without padding; natural alignment
    // would give 16. Code that relies on the packed layout breaks if this changes.
    static_assert(sizeof(media::KarbisParamIndexValuePair) == 12);
}

}  // namespace karbis_presets_info_test
