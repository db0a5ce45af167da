#!/usr/bin/env bash
# Builds and tests the four configurations docs/building.md names, one after another, for use before
# a large change (CI runs scripts/test.sh only):
#
#   test       scripts/test.sh: ASan and UBSan at -O1, unity batches (build/test)
#   service    RelWithDebInfo, the optimisation of scripts/run.sh, with tests (build/all-service)
#   release    Release with tests and benchmarks; the benchmarks are built, not run
#              (build/all-release)
#   tsan       ThreadSanitizer (build/all-tsan)
#
#   scripts/test-all-builds.sh                 all four
#   KARBIS_BUILDS="service tsan" scripts/test-all-builds.sh
#                                              only those, in the order given
#   scripts/test-all-builds.sh -R dsp          further arguments go to every ctest
#
# A failing build or test run does not stop the others; the summary at the end names each
# configuration with its result and its wall and CPU time (user + sys of the build and of the
# tests), and the script fails when any of them failed. KARBIS_JOBS caps the parallel compile
# and test jobs as in test.sh.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILDS="${KARBIS_BUILDS:-test service release tsan}"
karbis_install_deps

summary=()
failed=0

# run_timed <label> <command...>: runs the command, appends its result and times to the summary.
run_timed() {
  local label="$1"
  shift
  local times
  times="$(mktemp)"
  local rc=0
  # Through a new shell, so that the command may be one of the functions exported below.
  /usr/bin/time -f "%e %U %S" -o "$times" bash -c '"$@"' run_timed "$@" || rc=$?
  local wall=0 user=0 sys=0
  read -r wall user sys < <(tail -n 1 "$times") || true
  rm -f "$times"
  local cpu
  cpu="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", (u + s) / 60 }')"
  local minutes
  minutes="$(awk -v w="$wall" 'BEGIN { printf "%.1f", w / 60 }')"
  if [ "$rc" -eq 0 ]; then
    summary+=("$label: passed, $minutes min wall, $cpu CPU-min")
  else
    summary+=("$label: FAILED (exit $rc), $minutes min wall, $cpu CPU-min")
    failed=1
  fi
  return 0
}

# build_and_test <dir> <cmake options...> -- <ctest arguments...>
build_and_test() {
  local dir="$1"
  shift
  local options=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  karbis_configure "$dir" "${options[@]}" &&
    cmake --build "$dir" -j "$(karbis_jobs)" &&
    ctest --test-dir "$dir" --output-on-failure -j "$(karbis_jobs)" "$@"
}

export KARBIS_ROOT
export -f karbis_configure karbis_jobs build_and_test

for build in $BUILDS; do
  echo "==== $build"
  case "$build" in
    test)
      run_timed test "$KARBIS_ROOT/scripts/test.sh" "$@"
      ;;
    service)
      run_timed service build_and_test "$KARBIS_ROOT/build/all-service" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKARBIS_SANITIZE=OFF -DKARBIS_TSAN=OFF -DKARBIS_BUILD_TESTS=ON -DKARBIS_BUILD_BENCH=OFF -- "$@"
      ;;
    release)
      run_timed release build_and_test "$KARBIS_ROOT/build/all-release" -DCMAKE_BUILD_TYPE=Release \
        -DKARBIS_SANITIZE=OFF -DKARBIS_TSAN=OFF -DKARBIS_BUILD_TESTS=ON -DKARBIS_BUILD_BENCH=ON -- "$@"
      ;;
    tsan)
      run_timed tsan build_and_test "$KARBIS_ROOT/build/all-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKARBIS_SANITIZE=OFF -DKARBIS_TSAN=ON -DKARBIS_BUILD_TESTS=ON -DKARBIS_BUILD_BENCH=OFF -- "$@"
      ;;
    *)
      summary+=("$build: unknown configuration (test, service, release, tsan)")
      failed=1
      ;;
  esac
done

echo "==== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
