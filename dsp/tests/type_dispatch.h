#pragma once

// Calls f with a std::type_identity of the sample type that a test type names, so that tests can
// reach the typed levels of a family from a run-time choice.

#include <type_traits>

#include "convert/sample_types.h"
#include "sample_reference.h"

namespace dsp_test {

template <class F>
decltype(auto) WithSampleType(Type t, F&& f) {
    switch (t) {
        case Type::U8:
            return f(std::type_identity<unsigned char>{});
        case Type::S16:
            return f(std::type_identity<short>{});
        case Type::S24:
            return f(std::type_identity<dsp::Sample24>{});
        case Type::S32:
            return f(std::type_identity<int>{});
        case Type::F32:
            return f(std::type_identity<float>{});
        case Type::F64:
            break;
    }
    return f(std::type_identity<double>{});
}

}  // namespace dsp_test
