#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD_DIR="${KARBIS_BUILD_DIR:-$KARBIS_ROOT/build/test}"

karbis_install_deps
karbis_configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARBIS_SANITIZE=ON
cmake --build "$BUILD_DIR" -j "$(karbis_jobs)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(karbis_jobs)" "$@"
