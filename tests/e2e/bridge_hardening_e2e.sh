#!/usr/bin/env bash
# The bridge and the process under attack and under a crash, through the
# running program: bridge_hardening_e2e.sh <scenario> <torvex_desktop> <source dir>.
# Two starts: the first, under umask 000, makes the folders and is killed
# with -9 in a settings save loop; the second must clean up after it, survive
# the malformed requests, descriptor exhaustion and a flood, and end on SIGTERM
# by the quit road.
set -euo pipefail

desktop="$2"
src="$3"
E2E_PREFIX=torvex-hardening-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
ABUSE="$src/tests/e2e/bridge_abuse.py"
LOCAL="$XDG_DATA_HOME/app.torvexd.desktop"
LISTENER=""
EVENTS="$root/events.txt"

extra_cleanup() {
  if [[ -n "$LISTENER" ]]; then kill "$LISTENER" 2>/dev/null || true; fi
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$PID/status"; }

# In a sanitizer build freed memory waits in AddressSanitizer's quarantine
# (256 MB by default) before it is reused; a small one keeps the resident-size
# check about the program's own buffers. Other programs ignore the variable.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"

mode_of() { stat -c %a "$1"; }

# --- First start: folder modes, then a kill in the middle of saving. ---
umask 000
start_app
umask 022
for dir in "$LOCAL" "$LOGS" "$APP"; do
  expect_eq "mode of $dir" "$(mode_of "$dir")" 700
done
call load_app_config '{}'
expect_eq "load settings" "$STATUS" 200
config="$BODY"
(
  while :; do
    curl -s -o /dev/null -X POST -H "Authorization: Bearer $TOKEN" \
      -H 'Content-Type: application/json' -d "{\"config\":$config}" "${URL}ipc/save_app_config" ||
      true
  done
) &
SAVER=$!
for _ in $(seq 1 200); do
  [[ -f "$APP/settings.json" ]] && break
  sleep 0.01
done
kill -9 "$PID"
wait "$PID" 2>/dev/null || true
kill "$SAVER" 2>/dev/null || true
wait "$SAVER" 2>/dev/null || true
PID=""
[[ -f "$BRIDGE" ]] || fail "kill -9 took bridge.json with it"
# What other kills would have left between a write and its rename, beside
# names that only look alike and must stay.
touch "$APP/settings.json.0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.tmp" \
  "$APP/storage-locations.json.4242-7.tmp" "$LOCAL/bridge.json.4242.tmp" \
  "$APP/settings.json.mine.tmp" "$APP/notes.tmp"

# --- Second start. ---
start_app
mapfile -t left < <(find "$APP" "$LOCAL" -maxdepth 1 -name '*.json.*.tmp' | sort)
expect_eq "leftovers after the start" "${left[*]}" "$APP/settings.json.mine.tmp"
[[ -f "$APP/notes.tmp" ]] || fail "an unrelated .tmp file went"
call load_app_config '{}'
expect_eq "settings after the kill" "$STATUS" 200

# The page's events socket stays open throughout, as in real use.
: >"$EVENTS"
python3 "$src/app/src/commands/recording/tests/events_listener.py" "$PORT" "$TOKEN" "$EVENTS" &
LISTENER=$!
for _ in $(seq 1 200); do
  grep -qx ready "$EVENTS" && break
  sleep 0.02
done
grep -qx ready "$EVENTS" || fail "no events socket"
start_rss="$(rss_kb)"
statuses="$(python3 "$ABUSE" statuses "$PORT" "$TOKEN")"
expected="trailer_page 400
trailer_ipc 431
second_host 400
second_length 400
length_and_chunks 400
body_on_page 400
big_header 431
garbage 400
long_trailer 431"
expect_eq "malformed requests" "$statuses" "$expected"
call recording_status '{}'
expect_eq "recording_status after the repros" "$STATUS" 200

python3 "$ABUSE" malformed "$PORT" "$TOKEN" 2000
call recording_status '{}'
expect_eq "recording_status after the flood" "$STATUS" 200
# The flood's last connections may still be closing: wait for the memory to
# come back, up to a bound.
for _ in $(seq 1 100); do
  after_rss="$(rss_kb)"
  ((after_rss <= 2 * start_rss)) && break
  sleep 0.05
done
echo "resident size: ${start_rss} kB at start, ${after_rss} kB after the flood"
((after_rss <= 2 * start_rss)) || fail "resident size ${after_rss} kB after the flood, ${start_rss} kB at start"

prlimit --pid "$PID" --nofile=256:256
exhaust="$(python3 "$ABUSE" exhaust "$PORT" "$TOKEN" "$PID" 400)"
cpu="$(awk '/^cpu/ {print $2}' <<<"$exhaust")"
read -r served_ms served_status < <(awk '/^served/ {print $2, $3}' <<<"$exhaust")
awk -v c="$cpu" 'BEGIN { exit !(c < 10) }' || fail "CPU ${cpu}% with descriptors used up"
expect_eq "request after descriptors free up" "$served_status" 200
((served_ms < 1000)) || fail "request after descriptors free up took ${served_ms} ms"
grep -h "bridge cannot accept connections" "$LOGS"/* >/dev/null || fail "no accept warning logged"
call recording_status '{}'
expect_eq "recording_status after exhaustion" "$STATUS" 200

# --- SIGTERM takes the quit road (the events socket hears it). ---
kill -TERM "$PID"
for _ in $(seq 1 200); do
  grep -q '"torvex://before-exit"' "$EVENTS" && break
  sleep 0.02
done
grep -q '"torvex://before-exit"' "$EVENTS" || fail "no before-exit event: $(cat "$EVENTS")"
# The interface's side of the road: done flushing, so no need to wait out
# the grace. The program may be gone before it answers.
curl -s -o /dev/null -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  -d '{}' "${URL}ipc/frontend_shutdown_complete" || true
code=0
timeout 8 tail --pid="$PID" -f /dev/null || fail "still running 8 s after SIGTERM"
wait "$PID" || code=$?
PID=""
expect_eq "exit code after SIGTERM" "$code" 0
[[ ! -e "$BRIDGE" ]] || fail "bridge.json left after SIGTERM"
echo "bridge hardening: all checks passed"
