# Sourced by test.sh and run.sh: installs missing packages and configures a build.
set -euo pipefail

KARBIS_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

karbis_install_deps() {
  local missing=()
  local pkg
  while read -r pkg; do
    pkg="${pkg%%#*}"
    pkg="$(echo "$pkg" | tr -d '[:space:]')"
    [ -z "$pkg" ] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done < "$KARBIS_ROOT/scripts/deps.txt"
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing missing packages: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Packages are missing and this is not root: ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Packages such as chrony (used by the tests only to parse files) would start their daemon on
  # install: service starts are forbidden while installing, unless the machine has its own policy.
  local policy=/usr/sbin/policy-rc.d
  local own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  local rc=0
  { apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } || rc=$?
  if [ "$own_policy" -eq 1 ]; then
    rm -f "$policy"
  fi
  return "$rc"
}

# karbis_configure <build-dir> [cmake options...]
karbis_configure() {
  local dir="$1"
  shift
  cmake -S "$KARBIS_ROOT" -B "$dir" -G Ninja "$@"
}

# KARBIS_JOBS caps parallel compile and test jobs (default: the number of cores).
karbis_jobs() {
  if [ -n "${KARBIS_JOBS:-}" ]; then
    echo "$KARBIS_JOBS"
  else
    nproc 2>/dev/null || echo 2
  fi
}

# KARBIS_TEST_JOBS: parallel CTest entries (default: twice karbis_jobs). Most test time is spent
# waiting for the event under test (a device period, a peer, a brain start), so a core carries
# two entries at once; every test must pass on a busy machine anyway.
karbis_test_jobs() {
  if [ -n "${KARBIS_TEST_JOBS:-}" ]; then
    echo "$KARBIS_TEST_JOBS"
  else
    echo $(($(karbis_jobs) * 2))
  fi
}
