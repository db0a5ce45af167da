#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground with its
# debug log copied to the console. The service keeps its storage folder ("storage") next to
# the executable, so under the build directory; it is created on first start, as are the
# debug-log settings, which send the log files to <build>/log. Ctrl-C stops it.
# Further arguments go to the service ("-h" lists them).
# "--demo" first: the service starts in the background, scripts/walkthrough.sh puts its test tone
# on air through a local streaming server (see the README), and Ctrl-C stops both.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD_DIR="${KARBIS_BUILD_DIR:-$KARBIS_ROOT/build/run}"
DEMO=0
if [ "${1:-}" = --demo ]; then
  DEMO=1
  shift
fi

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
if [ "$DEMO" -eq 0 ]; then
  exec "$SERVICE" -v "$@"
fi

"$SERVICE" -v "$@" &
SERVICE_PID=$!
WALK=("$KARBIS_ROOT/scripts/walkthrough.sh")
trap '"${WALK[@]}" stop' EXIT
for _ in $(seq 600); do  # REST answers once the brain has started (any status will do)
  curl -s -o /dev/null "${KARBIS_URL:-http://127.0.0.1:8919}/api/version" && break
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.2
done
if ! WALK_DIR="${WALK_DIR:-$BUILD_DIR/walkthrough}" "${WALK[@]}"; then
  kill -INT "$SERVICE_PID" 2>/dev/null || true
  wait "$SERVICE_PID" || true
  exit 1
fi
# Ctrl-C reaches the service, which stops on it; this script waits for that.
trap '' INT
wait "$SERVICE_PID"
