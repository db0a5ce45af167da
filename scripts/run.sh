#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground on a
# local default configuration.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD_DIR="${KARBIS_BUILD_DIR:-$KARBIS_ROOT/build/run}"

karbis_install_deps
karbis_configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARBIS_BUILD_TESTS=OFF -DKARBIS_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$(karbis_jobs)"

SERVICE="$BUILD_DIR/main/karbis-processor"
if [ ! -x "$SERVICE" ]; then
  echo "The libraries are built, but the service executable does not exist yet." >&2
  exit 1
fi
exec "$SERVICE" "$@"
