#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground with its
# debug log copied to the console. The service keeps its storage folder ("storage") next to
# the executable, so under the build directory; it is created on first start, as are the
# debug-log settings, which send the log files to <build>/log. Ctrl-C stops it.
# Further arguments go to the service ("-h" lists them).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD_DIR="${KARBIS_BUILD_DIR:-$KARBIS_ROOT/build/run}"

karbis_install_deps
karbis_configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARBIS_BUILD_TESTS=OFF -DKARBIS_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$(karbis_jobs)"

SERVICE="$BUILD_DIR/main/karbis-processor"
if [ ! -x "$SERVICE" ]; then
  echo "The service executable was not built: $SERVICE" >&2
  exit 1
fi
LOG_SETTINGS="$BUILD_DIR/main/karbis-processor.log_settings.json"
if [ ! -f "$LOG_SETTINGS" ]; then
  mkdir -p "$BUILD_DIR/log"
  printf '{"LogFolderPath":"%s/log/"}\n' "$BUILD_DIR" > "$LOG_SETTINGS"
fi
exec "$SERVICE" -v "$@"
