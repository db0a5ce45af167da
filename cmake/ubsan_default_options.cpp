// Linked into every test program of the sanitizer build. The one recoverable check (the dynamic
// type, see cmake/KarbisTargets.cmake) still ends the program at its first report when
// UBSAN_OPTIONS says nothing, as every other check does; UBSAN_OPTIONS overrides this.
//
// A test child that runs out of descriptors on purpose (subm_common/tests/child_program.h) sets
// KARBIS_BLIND_TYPE_CHECKS: UBSan starts at its first report and reads UBSAN_OPTIONS from
// /proc/self/environ, which it cannot open then, so the child's options must come from here.

#include <cstdlib>

extern "C" const char* __ubsan_default_options() {
    if (std::getenv("KARBIS_BLIND_TYPE_CHECKS") != nullptr)
        return "halt_on_error=0:print_stacktrace=0";
    return "halt_on_error=1:print_stacktrace=1";
}
