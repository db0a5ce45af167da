#!/usr/bin/env bash
# Puts sound on air on a machine without sound cards: a local streaming server (Debian's
# icecast2 on 127.0.0.1), the service's test-tone capture device "Sinus" (1 kHz) as live input 1,
# an internet output to that server, "Manual" play mode and the input on air. Then anyone can
# listen: ffplay http://127.0.0.1:8000/karbis.mp3 (or open the address in a browser).
#
#   scripts/walkthrough.sh          # against a service started with scripts/run.sh
#   scripts/walkthrough.sh stop     # stops the streaming server it started
#
# Settings (environment): KARBIS_URL (the service, http://127.0.0.1:8919), KARBIS_PASSWORD (the
# administrator "admin"'s password, "zamex" on a fresh appliance), ICECAST_PORT (8000),
# WALK_DIR (the server's configuration, logs and the login's cookie: build/run/walkthrough).
# The README runs through these same steps.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
URL="${KARBIS_URL:-http://127.0.0.1:8919}"
PASSWORD="${KARBIS_PASSWORD:-zamex}"
PORT="${ICECAST_PORT:-8000}"
DIR="${WALK_DIR:-$ROOT/build/run/walkthrough}"
MOUNT=/karbis.mp3

stop_server() {
  if [ -f "$DIR/icecast.pid" ]; then
    kill "$(cat "$DIR/icecast.pid")" 2>/dev/null || true
    rm -f "$DIR/icecast.pid"
  fi
}
if [ "${1:-}" = stop ]; then
  stop_server
  exit 0
fi

# 1. The streaming server, with a configuration of its own (icecast2 refuses to run as root
#    unless it changes to another user, who then writes the logs).
mkdir -p "$DIR/icecast"
chmod 777 "$DIR/icecast"
owner=""
[ "$(id -u)" -eq 0 ] && owner="<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
cat > "$DIR/icecast/icecast.xml" <<EOF
<icecast>
  <location>karbis walkthrough</location>
  <limits><sources>2</sources><clients>20</clients></limits>
  <authentication><source-password>walkthrough</source-password>
    <admin-user>admin</admin-user><admin-password>walkthrough-admin</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>$PORT</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>$DIR/icecast</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot>$owner</security>
</icecast>
EOF
stop_server
icecast2 -c "$DIR/icecast/icecast.xml" > "$DIR/icecast/stdout.txt" 2>&1 &
echo $! > "$DIR/icecast.pid"
# icecast2 2.4's status page is not always JSON while a source comes and goes, and each poll
# below may meet that: a poll that reads no JSON is answered "not yet", without jq's message.
ours() {  # this server answers, not another one on the port
  curl -sf "http://127.0.0.1:$PORT/status-json.xsl" |
    jq -e '.icestats.location == "karbis walkthrough"' > /dev/null 2>&1
}
for _ in $(seq 300); do
  ours && break
  sleep 0.1
done
ours || { echo "icecast2 did not start on 127.0.0.1:$PORT (see $DIR/icecast)" >&2; exit 1; }

# 2. Log in as the administrator: an access token and the session's cookie.
TOKEN=$(curl -sf -c "$DIR/cookies" -X POST -H 'Content-Type: application/json' \
  --data-binary "{\"Login\":\"admin\",\"Password\":\"$PASSWORD\",\"Fingerprint\":\"walkthrough\"}" \
  "$URL/api/identity/login" | jq -r .JwtToken)
api() { curl -sf -b "$DIR/cookies" -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' "$@"; }

# 3. The capture device "Sinus" as live input (retransmission channel) 1, and an internet output
#    to the server beside the stored outputs (one of another run replaced).
api "$URL/api/player/parameters" | jq --arg port "$PORT" --arg mount "$MOUNT" '
  {InternalParameters: (.InternalParameters
     | .RenderDevices |= map(select(.UserName != "Walkthrough stream"))
     | .RenderDevices += [{
         UserName: "Walkthrough stream", AudioDeviceName: "internet-cast-transmitter",
         DeviceType: "InternetChannel", Role: "Program",
         ConnectInfo: {SourceName: "Karbis walkthrough", Streams: [{
           ServerType: "Icecast", Address: "127.0.0.1", Port: ($port | tonumber),
           Mount: $mount, User: "source", Password: "walkthrough",
           AudioFormat: {AudioCodecType: "MP3", SampleRate: 44100, Channels: 2, Bitrate: 128}}]}}]),
   RetransmissionParameters: {Channels: [{
     Number: 1, UserName: "Test tone", Type: "SoundCardChannel", Device: "Sinus", IsActive: true}]}}' |
  api -X PUT --data-binary @- "$URL/api/player/parameters"

# 4. "Manual" play mode, then channel 1 on air.
api -X PUT "$URL/api/play/set_mode/Manual"; echo
on_air=false
for _ in $(seq 300); do  # the new channel is there once the player has rebuilt its graph
  on_air=$(api -X PUT "$URL/api/play/set_retr_on/1" | jq .Result)
  [ "$on_air" = true ] && break
  sleep 0.1
done
[ "$on_air" = true ] || { echo "Channel 1 could not be put on air" >&2; exit 1; }

# 5. The state: channel 1 on air with a signal, and the stream on the server.
for _ in $(seq 300); do
  [ "$(api "$URL/api/play/get_retr_state" | jq .IsRetrSignal)" = true ] &&
    curl -sf "http://127.0.0.1:$PORT/status-json.xsl" |
      jq -e --arg mount "$MOUNT" '[.icestats.source // empty] | flatten | any(.listenurl | endswith($mount))' \
        > /dev/null 2>&1 && break
  sleep 0.1
done
api "$URL/api/play/get_retr_state"; echo
echo "On air: ffplay http://127.0.0.1:$PORT$MOUNT"
