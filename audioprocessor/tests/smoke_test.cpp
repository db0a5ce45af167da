/*
 * Links an input, a gain and an output element into one chain and checks that final setup
 * succeeds, without processing audio.
 */
#include <gtest/gtest.h>

#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

TEST(ArrangerSmoke, InputGainOutput) {
    TestArranger a;
    auto* in = a.Add<InputElement<float>>("in", 2u);
    auto* g = a.Add<SimpleGainElement<float>>("g", 2u);
    auto* out = a.Add<OutputElement<float>>("out", 2u);
    g->ConnectSource(in);
    out->ConnectSource(g);
    // Called after both connections are made, so the result covers the whole chain.
    ASSERT_TRUE(a._FinalSetup());
}

}  // namespace
}  // namespace audioprocessor_test
