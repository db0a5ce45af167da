#pragma once

// An arranger that benchmarks fill in code: elements are added by the factory's steps
// (construct, register, set the id), with whatever constructor arguments follow the name.

#include <cstdint>
#include <string_view>

#include "audioprocessor/arranger.h"

namespace bench_support {

class BenchArranger : public audioprocessor::AArranger {
public:
    BenchArranger(uint32_t rate, uint32_t frames) : AArranger("Karbis", rate, frames, "/tmp") {}
    template <class E, class... A>
    E* Add(std::string_view name, A... args) {
        E* e = new E(*this, name, args...);
        _SetRegisteredElementId(e, _RegisterElement(e));
        return e;
    }
};

}  // namespace bench_support
