#!/usr/bin/env bash
# Installs what is missing, builds the Google Benchmark programs in Release without sanitizers
# and runs them.
#
#   scripts/bench.sh                       every program, every benchmark
#   scripts/bench.sh REGEX [ARGS...]       a program whose name matches REGEX (bench_dsp_mix,
#                                          "json") runs whole; any other runs only its benchmarks
#                                          whose names match; ARGS go to every program run
#                                          (--benchmark_repetitions=5, --benchmark_format=json)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD_DIR="${KARBIS_BENCH_BUILD_DIR:-$KARBIS_ROOT/build/bench}"
FILTER="${1:-}"
[ $# -gt 0 ] && shift

karbis_install_deps
karbis_configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKARBIS_SANITIZE=OFF -DKARBIS_TSAN=OFF \
  -DKARBIS_UNITY=OFF -DKARBIS_BUILD_TESTS=OFF -DKARBIS_BUILD_BENCH=ON
cmake --build "$BUILD_DIR" -j "$(karbis_jobs)"

ran=0
while IFS= read -r program; do
  name="$(basename "$program")"
  args=()
  if [ -n "$FILTER" ] && ! [[ "$name" =~ $FILTER ]]; then
    # Skip the program when none of its benchmarks matches.
    if [ -z "$("$program" --benchmark_list_tests=true "--benchmark_filter=$FILTER" 2>/dev/null)" ]; then
      continue
    fi
    args=("--benchmark_filter=$FILTER")
  fi
  echo "==== $name"
  "$program" "${args[@]}" "$@"
  ran=$((ran + 1))
done < <(find "$BUILD_DIR/bench" -type f -executable -name 'bench_*' | sort)

if [ "$ran" -eq 0 ]; then
  echo "No benchmark program or benchmark matches '$FILTER'." >&2
  exit 1
fi
