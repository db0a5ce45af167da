/*
 * Checks saving and loading of element settings as JSON, for the whole processor and for a single
 * element. The fixture builds a four-element chain from a structure text; the tests save its
 * settings, change the gain or the JSON, load again and compare the gain, the result and the exact
 * warnings. In the FromJson() calls, the flag after the JSON value selects strict loading and the
 * next one matching of parameters by name.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audioprocessor/dorv-flexy.h"
#include "json/json_value.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

// The keys are the element names, and each "input" refers to such a key. The ids count from 0 in
// chain order, so id 1 in the tests is the gain.
constexpr std::wstring_view kGainChain = LR"J({
 "in": {"element_type": "InputElement", "id": 0, "bitness": 32, "numch": 2},
 "gain": {"element_type": "GainElement", "id": 1, "bitness": 32, "numch": 2, "input": "in"},
 "bq": {"element_type": "BiquadElement", "id": 2, "bitness": 32, "numch": 2, "input": "gain"},
 "out": {"element_type": "OutputElement", "id": 3, "bitness": 32, "numch": 2, "input": "bq"}
})J";

class ArrangerSettings : public ::testing::Test {
protected:
    void SetUp() override {
        JSON::Value structure;
        ASSERT_TRUE(JSON::Value::Parse(kGainChain, structure));
        flexy = std::make_unique<DorvFlexy>("Karbis", 48000, 32, structure, "/tmp/karbis-work", false);
        // Construction reports its outcome through this flag, so it is asserted before a test uses
        // the object.
        ASSERT_TRUE(flexy->created);
    }

    float GainDb() const { return flexy->GetParameterValue<float>("Karbis:gain:Gain"); }

    std::unique_ptr<DorvFlexy> flexy;
};

TEST_F(ArrangerSettings, RoundTripAndAMissingSection) {
    ASSERT_TRUE(flexy->SetParameterValue("Karbis:gain:Gain", -12.0f));
    JSON::Value settings;
    flexy->ToJson(settings);
    EXPECT_EQ(settings.ObjectSize(), 4u);
    EXPECT_EQ(static_cast<const std::wstring&>(settings[L"gain"][L"element_type"]), L"GainElement");
    // Moves the gain away from the saved -12, so that reading -12 afterwards proves the load took
    // effect.
    ASSERT_TRUE(flexy->SetParameterValue("Karbis:gain:Gain", 3.0f));

    std::vector<std::string> warnings;
    EXPECT_TRUE(flexy->FromJson(settings, true, false, &warnings));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(GainDb(), -12.0f);

    // Without the biquad's section: lenient loads the rest and warns once, strict fails.
    ASSERT_TRUE(settings.Delete(L"bq"));
    ASSERT_TRUE(flexy->SetParameterValue("Karbis:gain:Gain", 3.0f));
    EXPECT_TRUE(flexy->FromJson(settings, false, false, &warnings));
    EXPECT_EQ(warnings, std::vector<std::string>{"Karbis:bq element section missing in JSON"});
    EXPECT_EQ(GainDb(), -12.0f);
    // Emptied so that the comparison below sees only what the strict load reports.
    warnings.clear();
    EXPECT_FALSE(flexy->FromJson(settings, true, false, &warnings));
    EXPECT_EQ(warnings, std::vector<std::string>{"Karbis:bq element section missing in JSON"});

    JSON::Value array;
    array.SetTypeArray();
    // Settings that are not an object are refused even in lenient mode, and a null warning list is
    // accepted.
    EXPECT_FALSE(flexy->FromJson(array, false, true, nullptr));
}

TEST_F(ArrangerSettings, ReorderedParametersLoadOnlyByName) {
    ASSERT_TRUE(flexy->SetParameterValue("Karbis:gain:Gain", -6.0f));
    JSON::Value entry;
    flexy->ToJson(1, entry);
    JSON::Value& params = entry[L"settings"][L"params"];
    // With a single parameter the swap would change nothing and the test would prove nothing.
    ASSERT_GE(params.ArraySize(), 2u);
    const unsigned int first = 0;
    const unsigned int last = static_cast<unsigned int>(params.ArraySize() - 1);
    JSON::Value kept = params[first];
    params[first] = params[last];
    params[last] = kept;
    ASSERT_TRUE(flexy->SetParameterValue("Karbis:gain:Gain", 0.0f));

    // By position, the first entry now belongs to another parameter and the strict load fails. By
    // name it succeeds and restores -6, but still leaves a warning about the order.
    EXPECT_FALSE(flexy->FromJson(1, entry, true, false, nullptr));
    std::vector<std::string> warnings;
    EXPECT_TRUE(flexy->FromJson(1, entry, true, true, &warnings));
    EXPECT_EQ(GainDb(), -6.0f);
    EXPECT_FALSE(warnings.empty());
}

TEST_F(ArrangerSettings, OneElementTable) {
    JSON::Value entry;
    flexy->ToJson(1, entry);
    JSON::Value noSettings;
    noSettings[L"element_type"] = L"GainElement";
    JSON::Value otherType = entry;
    otherType[L"element_type"] = L"BiquadElement";
    JSON::Value inputNoSettings;
    inputNoSettings[L"element_type"] = L"InputElement";
    JSON::Value text;
    text = L"GainElement";

    // Each row is one FromJson() call with name matching off. The entries are borrowed pointers,
    // so the values above must outlive the table; a null warning means that none may be reported.
    struct Case {
        const char* what;
        uint32_t id;
        const JSON::Value* entry;
        bool strict;
        bool loaded;
        const char* warning;
    };
    const Case cases[] = {
        {"own settings", 1, &entry, true, true, nullptr},
        {"id out of range", 9, &entry, false, false, nullptr},
        {"not an object", 1, &text, false, false, nullptr},
        {"other type", 1, &otherType, false, false, "Karbis:gain element type mismatch in JSON"},
        {"no settings, lenient", 1, &noSettings, false, true, nullptr},
        {"no settings, strict", 1, &noSettings, true, false, "Karbis:gain parameters not found in JSON"},
        {"no settings for an element without parameters", 0, &inputNoSettings, true, true, nullptr},
    };
    for (const Case& c : cases) {
        // Adds the row's description to a failure message, which would otherwise not tell the rows
        // apart.
        SCOPED_TRACE(c.what);
        std::vector<std::string> warnings;
        EXPECT_EQ(flexy->FromJson(c.id, *c.entry, c.strict, false, &warnings), c.loaded);
        if (c.warning != nullptr)
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(warnings.empty()) << warnings.front();
    }

    // An entry that is neither undefined nor an object is left alone; an unknown id writes nothing.
    JSON::Value number;
    number = 5;
    flexy->ToJson(1, number);
    EXPECT_EQ(number.GetString(), L"5");
    JSON::Value nothing;
    flexy->ToJson(17, nothing);
    EXPECT_EQ(nothing.Type(), JSON::ObjectType_Undefined);
}

}  // namespace
}  // namespace audioprocessor_test
