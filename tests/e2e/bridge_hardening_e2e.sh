#!/usr/bin/env bash
# The bridge and the process under attack and under a crash, through the
# running program: bridge_hardening_e2e.sh <scenario> <torvex_desktop> <source dir>.
# kills: the first start, under umask 000, makes the folders; 20 starts are
# killed with -9 at random moments of a settings save loop, and every next
# start must sweep what they left. abuse: one start must survive the
# malformed requests, descriptor exhaustion and a flood, and end on SIGTERM
# by the quit road.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
E2E_PREFIX=torvex-hardening-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
ABUSE="$src/tests/e2e/bridge_abuse.py"
LOCAL="$XDG_DATA_HOME/app.torvexd.desktop"
LISTENER=""
EVENTS="$root/events.txt"
CLIPS="$XDG_DATA_HOME/Torvexd/clips"
CLIP_ID=0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b

extra_cleanup() {
  if [[ -n "$LISTENER" ]]; then kill "$LISTENER" 2>/dev/null || true; fi
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$PID/status"; }

# In a sanitizer build freed memory waits in AddressSanitizer's quarantine
# (256 MB by default) before it is reused; a small one keeps the resident-size
# check about the program's own buffers. Other programs ignore the variable.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"

mode_of() { stat -c %a "$1"; }

# save_loop <config>: saves the settings over and over, two at a time, a
# line per answer.
save_loop() {
  local url="${URL}ipc/save_app_config"
  while :; do
    curl -s -Z --parallel-max 2 -w '%{http_code}\n' -o /dev/null -o /dev/null -X POST \
      -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
      -d "{\"config\":$1}" "$url" "$url" >>"$root/saved" 2>/dev/null || true
  done
}

kills() {
  local kills=20 seed="${TORVEX_E2E_SEED:-$$}" left=0 i n want saver config killed answered
  # An instrumented build (TORVEX_TEST_TIME_SCALE, set by the sanitizer run)
  # is here for the memory checks of the starts and sweeps, not for more kill
  # moments: a few rounds do, each start costing it several times as much.
  if [[ "${TORVEX_TEST_TIME_SCALE:-1}" != 1 ]]; then kills=4; fi
  RANDOM="$seed"
  echo "kill moments from seed $seed"
  umask 000
  start_app
  umask 022
  for dir in "$LOCAL" "$LOGS" "$APP"; do
    expect_eq "mode of $dir" "$(mode_of "$dir")" 700
  done
  call load_app_config '{}'
  expect_eq "load settings" "$STATUS" 200
  config="$BODY"
  call save_app_config "{\"config\":$config}"
  expect_eq "first save" "$STATUS" 200
  # What the kills cannot be trusted to leave, and names that only look
  # alike and must stay.
  touch "$APP/storage-locations.json.4242-7.tmp" "$LOCAL/bridge.json.4242.tmp" \
    "$APP/autostart.4242-8.tmp" "$APP/settings.json.mine.tmp" "$APP/notes.tmp"
  mkdir -p "$CLIPS/$CLIP_ID.part.bundle" "$CLIPS/$CLIP_ID"
  touch "$CLIPS/$CLIP_ID.part.mp4" "$CLIPS/$CLIP_ID.mp4.faststart.tmp" \
    "$CLIPS/$CLIP_ID.part.bundle/segment_0000.h264" "$CLIPS/$CLIP_ID/segment_0000.h264" \
    "$CLIPS/$CLIP_ID/clip.torvexclip.json.4242-9.tmp" "$CLIPS/holiday.part.mp4"
  for ((i = 1; i <= kills; i++)); do
    : >"$root/saved"
    save_loop "$config" &
    saver=$!
    if ((i % 2)); then
      # The moment a save's temporary is on disk, before its rename.
      for ((n = 0; n < 20000; n++)); do
        compgen -G "$APP/settings.json.*-*.tmp" >/dev/null && break
      done
    else
      # After a random number of answered saves, wherever the next one is.
      want=$((RANDOM % 4 + 1))
      # Read by a builtin: a command per round would fork thousands of times.
      for ((n = 0; n < 5000; n++)); do
        mapfile -t answered <"$root/saved"
        ((${#answered[@]} >= want)) && break
      done
    fi
    kill -9 "$PID"
    wait "$PID" 2>/dev/null || true
    killed="$PID"
    PID=""
    kill "$saver" 2>/dev/null || true
    wait "$saver" 2>/dev/null || true
    expect_eq "bridge.json after kill $i" "$(jq .pid "$BRIDGE")" "$killed"
    jq -e .general "$APP/settings.json" >/dev/null || fail "settings.json torn by kill $i"
    left=$((left + $(find "$APP" -maxdepth 1 -name 'settings.json.*-*.tmp' | wc -l)))
    # The killed run's bridge.json stays for the program to replace.
    KEEP_BRIDGE_FILE=1 start_app
    # A command answered: the start-up work, the sweep with it, is done.
    call load_app_config '{}'
    expect_eq "settings after kill $i" "$STATUS" 200
    mapfile -t temps < <(find "$APP" "$LOCAL" -maxdepth 1 -name '*.*.tmp' | sort)
    expect_eq "leftovers after kill $i" "${temps[*]}" "$APP/settings.json.mine.tmp"
  done
  echo "$kills kills left $left settings temporaries; each next start swept them"
  [[ -f "$APP/notes.tmp" ]] || fail "an unrelated .tmp file went"
  mapfile -t temps < <(find "$CLIPS" -maxdepth 1 -name "$CLIP_ID*" -printf '%f\n' | sort)
  expect_eq "clips folder after the starts" "${temps[*]}" "$CLIP_ID"
  expect_eq "bundle folder after the starts" "$(ls "$CLIPS/$CLIP_ID")" segment_0000.h264
  [[ -f "$CLIPS/holiday.part.mp4" ]] || fail "the sweep took a file of the user's"
  no_warning bridge
  stop_app
}

abuse() {
  # With every descriptor in use, UndefinedBehaviorSanitizer cannot read the
  # object behind a type check it has not cached yet (it probes memory through
  # a pipe): it reports a valid object as one with an invalid vptr, and cannot
  # print it. This start goes on after a report; at the end, any other report
  # fails the check. Other programs ignore the variable.
  UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=0" start_app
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
  expect_eq "open connection before and while descriptors are used up" \
    "$(awk '/^existing/ {print $2}' <<<"$exhaust" | tr '\n' ' ')" "200 200 "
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
  local reports
  reports="$(awk '/runtime error:/ { report = $0; getline vptr; getline memory
      if (vptr !~ /object has invalid vptr/ || memory !~ /memory cannot be printed/) print report }' \
    "$root/out.txt")"
  [[ -z "$reports" ]] || fail "undefined behaviour reported: $reports"
  echo "bridge hardening: all checks passed"
}

case "$scenario" in
kills) kills ;;
abuse) abuse ;;
*) fail "unknown scenario $scenario" ;;
esac
