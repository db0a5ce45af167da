/*
 * Checks parameter access through the arranger, by processor-wide index and by full name, and the
 * simple gain's own parameter methods. The fixture builds one float chain and one double chain and
 * completes the setup, so each of its tests starts with fresh elements whose parameters are
 * already numbered. Writes mostly go in through the arranger and are verified on the element's
 * public fields, which keeps conversion, clamping and refusal apart from the read path. Reads are
 * tested the other way round, with fields set directly and fetched through the arranger.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "all_types_element.h"
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

// in → el (parameters 0..8) → g (9) → out; inD → gd (10) → outD.
class ProcessorParams : public ::testing::Test {
protected:
    // The sources have to be connected before _FinalSetup(). If that fails, the fatal assertion
    // keeps the test body from running.
    void SetUp() override {
        el->ConnectSource(in);
        g->ConnectSource(el);
        out->ConnectSource(g);
        gd->ConnectSource(inD);
        outD->ConnectSource(gd);
        ASSERT_TRUE(a._FinalSetup());
    }

    // The arranger is declared first because the initialisers below call a.Add(), and members are
    // initialised in declaration order. The same order registers the elements, giving ids from 0
    // for in to 6 for outD, and thereby fixes the parameter numbering.
    TestArranger a;
    InputElement<float>* in = a.Add<InputElement<float>>("in", 2u);
    AllTypesElement* el = a.Add<AllTypesElement>("el", 2u);
    SimpleGainElement<float>* g = a.Add<SimpleGainElement<float>>("g", 2u);
    OutputElement<float>* out = a.Add<OutputElement<float>>("out", 2u);
    InputElement<double>* inD = a.Add<InputElement<double>>("inD", 2u);
    SimpleGainElement<double>* gd = a.Add<SimpleGainElement<double>>("gd", 2u);
    OutputElement<double>* outD = a.Add<OutputElement<double>>("outD", 2u);
    static constexpr uint32_t kG = 9;
    static constexpr uint32_t kGd = 10;
};

TEST_F(ProcessorParams, WritesAreCheckedAndClamped) {
    const uint32_t kLevel = AllTypesElement::kLevel;
    const uint32_t kFine = AllTypesElement::kFine;
    EXPECT_TRUE(a.SetParameterValue(kLevel, -6.0));
    EXPECT_EQ(el->level, -6.0f);
    // The largest float is about 3.4e38. Such a value is refused outright, not clamped to 30, so
    // Level stays at -6.
    EXPECT_FALSE(a.SetParameterValue(kLevel, 1e39));  // no float holds it
    EXPECT_EQ(el->level, -6.0f);
    EXPECT_TRUE(a.SetParameterValue(kLevel, 100.0));
    EXPECT_EQ(el->level, 30.0f);
    EXPECT_TRUE(a.SetParameterValue(kLevel, -100.0f));
    EXPECT_EQ(el->level, -30.0f);
    // With its own check announced, the element gets the value unclamped. Level then stays at 100,
    // outside its range, which the non-finite checks below use: a clamp there would show as 30 or
    // -30.
    el->builtinCheck = true;
    EXPECT_TRUE(a.SetParameterValue(kLevel, 100.0));
    EXPECT_EQ(el->level, 100.0f);
    el->builtinCheck = false;

    EXPECT_TRUE(a.SetParameterValue(kFine, 5.0f));  // widened, then clamped
    EXPECT_EQ(el->fine, 1.0);
    EXPECT_TRUE(a.SetParameterValue(kFine, -0.5));
    EXPECT_EQ(el->fine, -0.5);

    // Non-finite values are refused in every floating form, whatever the clamp would do.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(a.SetParameterValue(kLevel, bad));
        EXPECT_FALSE(a.SetParameterValue(kLevel, static_cast<float>(bad)));
        EXPECT_FALSE(a.SetParameterValue(kFine, bad));
        EXPECT_FALSE(a.SetParameterValue(kFine, static_cast<float>(bad)));
        EXPECT_FALSE(a.SetParameterValue(kG, static_cast<float>(bad)));
    }
    EXPECT_EQ(el->level, 100.0f);
    EXPECT_EQ(el->fine, -0.5);

    const int64_t big = int64_t(1) << 40;
    // 2^40 does not fit the int32_t parameter, so the write is refused, whereas 5 arrives as
    // int64_t and is narrowed. A value that fits but is out of range, such as -50, is clamped to
    // -10.
    EXPECT_FALSE(a.SetParameterValue(AllTypesElement::kCount, big));
    EXPECT_EQ(el->count, 0);
    EXPECT_TRUE(a.SetParameterValue(AllTypesElement::kCount, int64_t(5)));
    EXPECT_EQ(el->count, 5);
    EXPECT_TRUE(a.SetParameterValue(AllTypesElement::kCount, int32_t(-50)));
    EXPECT_EQ(el->count, -10);
    EXPECT_TRUE(a.SetParameterValue(AllTypesElement::kBig, int64_t(1) << 60));
    EXPECT_EQ(el->big, int64_t(1) << 50);
    // The opposite direction needs no fit test: an int32_t is widened to the parameter's int64_t.
    EXPECT_TRUE(a.SetParameterValue(AllTypesElement::kBig, int32_t(-7)));
    EXPECT_EQ(el->big, -7);
    EXPECT_TRUE(a.SetParameterValue(AllTypesElement::kMode, int32_t(1)));
    EXPECT_EQ(el->mode, 1);
    // Count stands at -10 after the clamp above. It is zeroed directly so that Mode 2, although
    // within the range 0..2, meets the element's own refusal.
    el->count = 0;
    EXPECT_FALSE(a.SetParameterValue(AllTypesElement::kMode, int32_t(2)));  // refused by the element
    // An integer write to the constant enumeration returns false, while writes to the constant
    // float below throw, whether the value is floating or integer.
    EXPECT_FALSE(a.SetParameterValue(AllTypesElement::kState, int32_t(0)));
    EXPECT_FALSE(a.SetParameterValue(AllTypesElement::kState, int64_t(0)));
    EXPECT_EQ(el->state, 1);
    EXPECT_THROW(a.SetParameterValue(AllTypesElement::kMeter, 1.0), std::invalid_argument);
    EXPECT_THROW(a.SetParameterValue(AllTypesElement::kMeter, int64_t(1)), std::invalid_argument);

    // The simple gain does not check itself: the arranger clamps to its ±40 dB.
    EXPECT_TRUE(a.SetParameterValue("Karbis:g:Gain", 100.0f));
    // A tolerance is used because the gain passes through a dB conversion.
    EXPECT_NEAR(a.GetParameterValue<float>("Karbis:g:Gain"), 40.0f, 1e-4f);
    EXPECT_TRUE(a.SetParameterValue(kGd, -6.0));
    EXPECT_NEAR(a.GetParameterValue<double>(kGd), -6.0, 1e-12);
    // Integers are not converted for a floating parameter: even a value that a double holds
    // exactly throws.
    EXPECT_THROW(a.SetParameterValue(kGd, int32_t(1)), std::invalid_argument);
}

TEST_F(ProcessorParams, ReadsAndNames) {
    EXPECT_EQ(a.GetNumberOfParameters(), 11u);
    EXPECT_EQ(a.GetParameterType(AllTypesElement::kMeter), ParameterType::ConstFloat32);
    EXPECT_EQ(a.GetParameterType(kGd), ParameterType::Float64);
    // Index 11 is one past the last of 9 + 1 + 1 parameters and gives None, not an exception.
    EXPECT_EQ(a.GetParameterType(11), ParameterType::None);
    EXPECT_EQ(a.GetElementIndexByParameterIndex(kG), g->GetId());

    EXPECT_EQ(a.GetParameterValue<float>(AllTypesElement::kMeter), -12.5f);
    EXPECT_EQ(a.GetParameterValue<double>(AllTypesElement::kMeterD), 0.25);
    // Assigned directly because the setter would refuse 2 while Count is 0.
    el->mode = 2;
    EXPECT_EQ(a.GetParameterValue<int32_t>(AllTypesElement::kMode), 2);
    EXPECT_EQ(a.GetParameterValue<int32_t>(AllTypesElement::kState), 1);
    EXPECT_EQ(a.EnumParameterToString(AllTypesElement::kMode, 1), "On");
    EXPECT_EQ(a.GetEnumParameterNumValues(AllTypesElement::kState), 3u);
    EXPECT_EQ(a.EnumParameterToValue(AllTypesElement::kMode, "Auto"), 2);
    el->big = -3;
    EXPECT_EQ(a.GetParameterValue<int64_t>(AllTypesElement::kBig), -3);
    int32_t i32 = 0;
    // The type decides, not the value: -3 would fit an int32_t, yet reading the int64_t parameter
    // that way throws.
    EXPECT_THROW(a.GetParameterValue(AllTypesElement::kBig, i32), std::invalid_argument);

    uint32_t n = 0, ref = 0;
    EXPECT_TRUE(a.FindParameter("Karbis:el:Level", n));
    EXPECT_EQ(n, AllTypesElement::kLevel);
    // The full name includes the processor's name; without that prefix nothing is found.
    EXPECT_FALSE(a.FindParameter("el:Level", n));
    EXPECT_TRUE(a.FindParameter("Karbis:gd:Gain", n));
    EXPECT_EQ(n, kGd);
    EXPECT_FALSE(a.FindParameter("Karbis:el:Curve:b", n));  // a group member is no plain parameter
    // For a group member, ref is the group index plus one, and n the position within the group:
    // Curve is group 0, so b gives 1 and 1, and y in Shape gives 2 and 1.
    EXPECT_TRUE(a.FindParameter("Karbis:el:Curve:b", ref, n));
    EXPECT_EQ(ref, 1u);
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(a.FindParameter("Karbis:el:Shape:y", ref, n));
    EXPECT_EQ(ref, 2u);
    EXPECT_EQ(n, 1u);
    uint32_t grp = 0;
    // Here the group index comes back without the added one: 1 for Shape, where ref was 2.
    EXPECT_TRUE(a.FindParamGroup("Karbis:el:Shape", grp));
    EXPECT_EQ(grp, 1u);
    EXPECT_FALSE(a.FindParamGroup("el:Shape", grp));
    EXPECT_EQ(a.GetParameterValue<int32_t>("Karbis:el:Mode"), 2);
}

TEST_F(ProcessorParams, GroupValues) {
    const double shape[2] = {0.5, -0.5};
    EXPECT_TRUE(a.SetParamGroupValues(1, shape));
    EXPECT_EQ(el->shape[1], -0.5);
    const float curve[3] = {1, 2, 3};
    EXPECT_TRUE(a.SetParamGroupValues<float>("Karbis:el:Curve", curve));
    // Compares addresses: the arranger passes on the element's own array, not a copy.
    EXPECT_EQ(a.GetParamGroupValues<float>(0), el->curve);
    EXPECT_EQ(a.GetParamGroupValues<double>("Karbis:el:Shape")[0], 0.5);
    EXPECT_EQ(a.GetNumberOfParamGroups(), 2u);
}

TEST_F(ProcessorParams, InformationLists) {
    const std::vector<ParameterInfo> all = a.GetParameterInfoList();
    ASSERT_EQ(all.size(), 11u);
    // The element's local index works for the whole list only because el is the first element with
    // parameters; g and gd need kG and kGd.
    const ParameterInfo& level = all[AllTypesElement::kLevel];
    EXPECT_EQ(level.name, "Karbis:el:Level");
    EXPECT_EQ(level.type, ParameterType::Float32);
    EXPECT_EQ(level.index, AllTypesElement::kLevel);
    EXPECT_EQ(level.range.f32.min, -30.0f);
    EXPECT_EQ(level.range.f32.max, 30.0f);
    EXPECT_EQ(level.guiRow, 2u);
    EXPECT_EQ(level.guiWidthFactor, 0.5f);
    EXPECT_EQ(level.guiClr, 0xFF0000u);
    EXPECT_EQ(all[kGd].name, "Karbis:gd:Gain");
    EXPECT_EQ(all[kGd].range.f64.max, 40.0);
    EXPECT_EQ(all[kG].guiWidthFactor, 1.0f);

    const std::vector<ParameterInfo> ofG = a.GetParameterInfoList(g->GetId());
    ASSERT_EQ(ofG.size(), 1u);
    // A list limited to one element still carries the processor-wide index, 9 and not 0.
    EXPECT_EQ(ofG[0].index, kG);
    EXPECT_EQ(ofG[0].name, "Karbis:g:Gain");
    EXPECT_TRUE(a.GetParameterInfoList(in->GetId()).empty());

    const std::vector<ParamGroupInfo> groups = a.GetParamGroupInfoList();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, "Karbis:el:Curve");
    EXPECT_EQ(groups[0].type, ParameterType::Float32);
    EXPECT_EQ(groups[0].memberNames, (std::vector<std::string>{"Karbis:el:Curve:a", "Karbis:el:Curve:b",
                                                                "Karbis:el:Curve:c"}));

    const std::vector<ElementInfo> elements = a.GetElementInfoList();
    // The elements appear in registration order: g is entry 2 and gd entry 5.
    ASSERT_EQ(elements.size(), 7u);
    EXPECT_EQ(elements[0].name, "Karbis:in");
    EXPECT_EQ(elements[0].description, "Processor Input Element");
    EXPECT_EQ(elements[0].type, ElementType::Input);
    EXPECT_EQ(elements[0].numOutputs, 1u);
    EXPECT_EQ(elements[2].description, "Fixed Gain Element");
    EXPECT_EQ(elements[2].type, ElementType::SimpleGain);
    EXPECT_EQ(elements[2].firstParam, kG);
    EXPECT_EQ(elements[2].paramCount, 1u);
    EXPECT_EQ(elements[3].description, "Processor Output Element");
    EXPECT_EQ(elements[3].numOutputs, 0u);
    EXPECT_EQ(elements[5].firstParam, kGd);
}

// Works on the elements directly, without connections or _FinalSetup(), so the arranger's clamp
// takes no part.
TEST(SimpleGain, ParameterBehaviour) {
    TestArranger a;
    auto* f = a.Add<SimpleGainElement<float>>("f", 2u);
    auto* d = a.Add<SimpleGainElement<double>>("d", 2u);
    EXPECT_EQ(f->GetParameterType(0), ParameterType::Float32);
    EXPECT_EQ(d->GetParameterType(0), ParameterType::Float64);
    EXPECT_EQ(f->GetParameterType(1), ParameterType::None);
    EXPECT_EQ(f->GetParameterName(0), "Gain");
    EXPECT_EQ(f->GetParameterRange(1).i64.max, 0);

    float fdb = 0;
    double ddb = 0;
    f->SetGain(0.0f);
    d->SetGain(0.0);
    ASSERT_TRUE(f->GetParameterValue(0, fdb));
    ASSERT_TRUE(d->GetParameterValue(0, ddb));
    // A gain of zero has no finite value in dB, so the getter reports a finite floor instead, -740
    // for float and -6140 for double.
    EXPECT_EQ(fdb, -740.0f);
    EXPECT_EQ(ddb, -6140.0);
    // On the element itself, a wrong index gives false and no exception.
    EXPECT_FALSE(f->GetParameterValue(1, fdb));
    EXPECT_FALSE(d->SetParameterValue(1, 1.0));

    EXPECT_TRUE(d->SetParameterValue(0, 60.0));  // its own setter takes any dB
    ASSERT_TRUE(d->GetParameterValue(0, ddb));
    EXPECT_NEAR(ddb, 60.0, 1e-9);
    // The defaults leave the gain alone: it still reads 60 dB afterwards.
    d->SetDefaultParameterValues();
    ASSERT_TRUE(d->GetParameterValue(0, ddb));
    EXPECT_NEAR(ddb, 60.0, 1e-9);
}

}  // namespace
}  // namespace audioprocessor_test
