#!/usr/bin/env bash
# Installs what is missing, builds the test configuration with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest.
#
# The configuration is CI's, chosen for its cost: -O1 -g1 (ASan still reports file and line;
# the dsp kernels add their own optimisation flags after these, so the shipped kernels are the
# ones tested), the test programs' own sources at -Og (their assertions need no optimising, and
# it saves a third of their compile time), libraries and test programs compiled as unity
# batches, no benchmarks (scripts/bench.sh builds and runs those). Each test program runs as a
# few gtest shards.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD_DIR="${KARBIS_BUILD_DIR:-$KARBIS_ROOT/build/test}"
CI_FLAGS="-O1 -g1 -DNDEBUG"

karbis_install_deps
karbis_configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARBIS_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$CI_FLAGS" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$CI_FLAGS" \
  -DKARBIS_UNITY=ON -DKARBIS_BUILD_BENCH=OFF -DKARBIS_TEST_OPT_FLAGS=-Og
cmake --build "$BUILD_DIR" -j "$(karbis_jobs)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(karbis_test_jobs)" "$@"
