#!/usr/bin/env bash
# The synthetic recording road through the running program:
# recording_e2e.sh <scenario> <torvex_desktop>. Starts the program headless in
# a temporary home, calls the recording commands over its bridge with curl,
# listens on /events, and checks the clip with ffprobe and xxd and the
# catalog with sqlite3.
set -euo pipefail

scenario="$1"
desktop="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
E2E_PREFIX=torvex-recording-e2e
# shellcheck source=../../library/tests/e2e_common.sh
source "$here/../../library/tests/e2e_common.sh"
SETTINGS="$APP/settings.json"
CLIPS="$XDG_DATA_HOME/Torvexd/clips"
EVENTS="$root/events.txt"
LISTENER=""
SMOKE='{"sourceId":"synthetic://smoke","width":1920,"height":1080,"targetFps":60,"bufferSeconds":30}'
IDLE='{"active":false,"source_id":null,"started_at":null,"mode":null,"buffered_seconds":0}'

extra_cleanup() {
  if [[ -n "$LISTENER" ]]; then kill "$LISTENER" 2>/dev/null || true; fi
}

listen_events() {
  : >"$EVENTS"
  python3 "$here/events_listener.py" "$PORT" "$TOKEN" "$EVENTS" &
  LISTENER=$!
  for _ in $(seq 1 200); do
    grep -q '^ready$' "$EVENTS" && return 0
    sleep 0.05
  done
  fail "events socket not ready"
}

# The events this script counts: the upload queue's worker reports its
# status on a schedule of its own, so its events are left out.
counted_events() { grep -v '^{"event":"cloud-sync://status"' "$EVENTS" || true; }

# event_line <n>: the n-th event after "ready", waiting for it to arrive.
event_line() {
  for _ in $(seq 1 200); do
    local line
    line="$(counted_events | sed -n "$(($1 + 1))p")"
    if [[ -n "$line" ]]; then
      echo "$line"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

event_count() { echo $(($(counted_events | wc -l) - 1)); }

expect_refusal() {  # command, args, text
  call "$1" "$2"
  expect_eq "$1 $2 status" "$STATUS" 400
  expect_eq "$1 $2 text" "$BODY" "$3"
}

settings_hash() {
  if [[ -e "$SETTINGS" ]]; then sha256sum "$SETTINGS" | cut -d' ' -f1; else echo absent; fi
}

# bytes_at <file> <offset> <count>: lower-case hex.
bytes_at() { xxd -p -s "$2" -l "$3" "$1" | tr -d '\n'; }
# u32_at <file> <offset>: a little-endian unsigned 32-bit value.
u32_at() {
  local h
  h="$(bytes_at "$1" "$2" 4)"
  echo $((16#${h:6:2}${h:4:2}${h:2:2}${h:0:2}))
}
text_at() { xxd -p -s "$2" -l "$3" "$1" | xxd -r -p; }

case "$scenario" in
synthetic_road)
  start_app
  listen_events
  before="$(settings_hash)"

  call start_recording "$SMOKE"
  expect_eq "start status" "$STATUS" 200
  expect_eq keys "$(jq -c keys_unsorted <<<"$BODY")" \
    '["active","source_id","started_at","mode","buffered_seconds","active_config"]'
  expect_eq active "$(jq .active <<<"$BODY")" true
  expect_eq mode "$(jq -r .mode <<<"$BODY")" synthetic
  expect_eq buffered "$(jq .buffered_seconds <<<"$BODY")" 0
  expect_eq started_at "$(jq '.started_at | length == 9 and all(type == "number" and . == floor)' \
    <<<"$BODY")" true
  expect_eq segment "$(jq .active_config.segment_seconds <<<"$BODY")" 1
  expect_eq buffer "$(jq .active_config.buffer_seconds <<<"$BODY")" 30
  started="$BODY"
  line="$(event_line 1)" || fail "no status event"
  expect_eq "start event" "$line" "{\"event\":\"torvex://recording-status\",\"payload\":$started}"
  expect_eq settings "$(settings_hash)" "$before"

  call save_clip '{"clipSeconds":20}'
  expect_eq "save status" "$STATUS" 200
  path="$(jq -r .local_path <<<"$BODY")"
  id="$(jq -r .id <<<"$BODY")"
  [[ "$id" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] ||
    fail "clip id $id is not a version 7 UUID"
  expect_eq path "$path" "$CLIPS/$id.avi"
  expect_eq facts "$(jq -c '[.artifact_kind, .codec, .container, .resolution, .fps,
    .duration_seconds]' <<<"$BODY")" '["single_file","DIB","AVI",{"width":1920,"height":1080},60,10]'
  expect_eq size "$(jq .size_bytes <<<"$BODY")" "$(stat -c %s "$path")"

  probe="$(ffprobe -v error -count_frames -show_entries \
    stream=codec_name,pix_fmt,width,height,r_frame_rate,nb_read_frames -of json "$path" |
    jq -c '.streams[0] | [.codec_name, .pix_fmt, .width, .height, .r_frame_rate, .nb_read_frames]')"
  expect_eq ffprobe "$probe" '["rawvideo","bgr24",640,360,"30/1","300"]'

  expect_eq RIFF "$(text_at "$path" 0 4)" RIFF
  expect_eq "AVI " "$(text_at "$path" 8 4)" "AVI "
  expect_eq hdrl "$(text_at "$path" 20 4)" hdrl
  expect_eq "us per frame" "$(u32_at "$path" 32)" 33333
  expect_eq "bytes per second" "$(u32_at "$path" 36)" 20736000
  expect_eq movi "$(text_at "$path" 220 4)" movi
  expect_eq 00db "$(text_at "$path" 224 4)" 00db
  idx1=$((224 + 300 * (8 + 691200)))
  expect_eq idx1 "$(text_at "$path" "$idx1" 4)" idx1
  expect_eq "idx1 size" "$(u32_at "$path" $((idx1 + 4)))" 4800
  expect_eq "file size" "$(stat -c %s "$path")" $((idx1 + 8 + 4800))
  # Column 300 of row 260 of the first frame.
  expect_eq pixel "$(bytes_at "$path" $((232 + 260 * 1920 + 300 * 3)) 3)" 2d0580

  expect_eq row "$(sqlite3 "$DB" "SELECT duration_seconds, local_path, codec FROM clips WHERE id = '$id'")" \
    "10|$path|DIB"

  for round in 1 2; do
    call stop_recording '{}'
    expect_eq "stop $round" "$BODY" "$IDLE"
    line="$(event_line $((round + 1)))" || fail "no stop event $round"
    expect_eq "stop event $round" "$line" "{\"event\":\"torvex://recording-status\",\"payload\":$IDLE}"
  done
  expect_eq settings "$(settings_hash)" "$before"
  ;;

error_texts)
  start_app
  listen_events
  before="$(settings_hash)"
  expect_refusal start_recording '{}' "source_id is required"
  expect_refusal start_recording '{"sourceId":"synth"}' \
    "capture capability unsupported: synthetic recording mode requires a synthetic source"
  expect_refusal start_recording '{"sourceId":"synthetic://smoke","segmentSeconds":11}' \
    "invalid recording config: segment_seconds must be 1..=10"
  expect_refusal start_recording '{"sourceId":"synthetic://smoke","audioMode":"bogus"}' \
    "unknown audio capture mode"
  expect_refusal start_recording '{"sourceId":"synthetic://smoke","encoder":"turbo"}' \
    "unknown encoder preference"
  expect_refusal save_clip '{}' "recording is not active"
  expect_eq "events after refusals" "$(event_count)" 0

  call start_recording '{"sourceId":"synthetic://smoke","bufferSeconds":45}'
  expect_eq "start status" "$STATUS" 200
  expect_eq buffer "$(jq .active_config.buffer_seconds <<<"$BODY")" 45
  event_line 1 >/dev/null || fail "no start event"
  expect_refusal start_recording "$SMOKE" "recording is already active"
  call stop_recording '{}'
  # The refused start sent nothing: the second event is the stop's.
  line="$(event_line 2)" || fail "no stop event"
  expect_eq "second event" "$line" "{\"event\":\"torvex://recording-status\",\"payload\":$IDLE}"
  expect_eq settings "$(settings_hash)" "$before"
  ;;

wgc_refusals)
  # One 1280x720 monitor, and an AMF runtime that recording cannot use yet.
  export TORVEX_SIM_WORLD="$root/world.json"
  cat >"$TORVEX_SIM_WORLD" <<'JSON'
{"runtimes": ["amf"], "monitors": [{"device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1280, 720],
  "mode": {"width": 1280, "height": 720, "hz": 60}}]}
JSON
  start_app
  call list_capture_sources '{}'
  expect_eq monitors "$(jq -c '[.[] | select(.kind == "monitor") | .id]' <<<"$BODY")" \
    '["wgc://monitor/1"]'
  # The runtime is found (no "not found" note), yet never offered as usable.
  call recording_capabilities '{}'
  expect_eq amf "$(jq -c '.hardware_encoders[] | select(.runtime == "amf") |
    [.available, .dynamic_library, .notes]' <<<"$BODY")" \
    '[false,"amfrt64.dll",["No AMD DXGI adapter was detected"]]'
  expect_refusal start_recording '{"sourceId":"wgc://monitor/9"}' \
    "adapter failure: Failed to find the specified monitor."
  expect_refusal start_recording '{"sourceId":"wgc://monitor/1","encoder":"amf"}' \
    "capture capability unsupported: AMD AMF was requested but no usable AMF runtime/GPU was detected"
  call recording_status '{}'
  expect_eq "status after refusals" "$BODY" "$IDLE"
  expect_eq "session folders" "$(find "$CLIPS" -name 'session_*' 2>/dev/null | wc -l)" 0
  ;;

kill_during_save)
  start_app
  call start_recording "$SMOKE"
  expect_eq "start status" "$STATUS" 200
  call save_clip '{"clipSeconds":5}'
  expect_eq "first save" "$STATUS" 200
  curl -s -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -d '{"clipSeconds":20}' "${URL}ipc/save_clip" >/dev/null 2>&1 &
  saver=$!
  # Kill while the second clip is being written.
  for _ in $(seq 1 400); do
    [[ "$(find "$CLIPS" -name '*.avi' | wc -l)" -ge 2 ]] && break
    sleep 0.005
  done
  kill -KILL "$PID"
  wait "$PID" 2>/dev/null || true
  PID=""
  wait "$saver" 2>/dev/null || true
  expect_eq integrity "$(sqlite3 "$DB" 'PRAGMA integrity_check')" ok
  rows="$(sqlite3 "$DB" 'SELECT COUNT(*) FROM clips')"
  [[ "$rows" == 1 || "$rows" == 2 ]] || fail "rows after the kill: $rows"
  start_app
  call recording_status '{}'
  expect_eq "status after restart" "$BODY" "$IDLE"
  call list_clips '{}'
  expect_eq "listing after restart" "$STATUS" 200
  ;;

*)
  fail "unknown scenario $scenario"
  ;;
esac
echo "ok: $scenario"
