// The allocation-failure tests ask for blocks no allocator can give; under the sanitizers such a
// request must come back as null, as it does without them, instead of ending the test program.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}
