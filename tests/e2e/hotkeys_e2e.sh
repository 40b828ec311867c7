#!/usr/bin/env bash
# The clip and pause/resume hotkeys through the running program:
# hotkeys_e2e.sh <scenario> <torvex_desktop> <source dir>. Starts the program
# headless in a temporary home with its own machine-state folder, presses
# keys by the two roads tests have (the headless /shell/shortcut control and
# bytes of the shared "keyboard" file), and checks clips with ffprobe and
# sqlite3, events with events_listener.py and notices in the shell trace.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
E2E_PREFIX=torvex-hotkeys-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
SETTINGS="$APP/settings.json"
EVENTS="$root/events.txt"
export TORVEX_SHELL_TRACE="$root/trace.jsonl"
export TORVEX_SIM_SYSTEM_DIR="$root/sim"
mkdir -m 700 "$TORVEX_SIM_SYSTEM_DIR"
LISTENER=""
SMOKE='{"sourceId":"synthetic://smoke","width":320,"height":240,"targetFps":1,"bufferSeconds":30}'
SAVED_KEYS='["id","title","local_path","artifact_kind","segment_paths","duration_seconds","size_bytes","captured_at","source_id","source_name","resolution","fps","codec","container","audio_track_labels"]'

extra_cleanup() {
  if [[ -n "$LISTENER" ]]; then kill "$LISTENER" 2>/dev/null || true; fi
}

listen_events() {
  : >"$EVENTS"
  python3 "$src/app/src/commands/recording/tests/events_listener.py" "$PORT" "$TOKEN" "$EVENTS" &
  LISTENER=$!
  for _ in $(seq 1 200); do
    grep -qx ready "$EVENTS" && return 0
    sleep 0.05
  done
  fail "events socket not ready"
}

# key <vk in hex> <1|0>: the key goes down or up in the shared key table (a
# one-byte write into the 256-byte file, which readers see whole).
KEYBOARD="$TORVEX_SIM_SYSTEM_DIR/keyboard"
head -c 256 /dev/zero >"$KEYBOARD"
key() {
  printf "\\x0$2" | dd of="$KEYBOARD" bs=1 seek=$((16#$1)) conv=notrunc status=none
}

# shortcut <accelerator> <pressed|released>: the answer's "delivered".
shortcut() {
  curl -s -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -d "{\"accelerator\":\"$1\",\"state\":\"$2\"}" "${URL}shell/shortcut" | jq -c .delivered
}

payloads() {  # event name -> its payloads, one a line
  grep -v '^ready$' "$EVENTS" | jq -c --arg e "$1" 'select(.event == $e) | .payload'
}
count() { payloads "$1" | wc -l; }
trace_count() {  # op, name, [arg]
  jq -c --arg o "$1" --arg n "$2" --arg a "${3-}" \
    'select(.op == $o and .name == $n and ($a == "" or .args[0] == $a))' "$TORVEX_SHELL_TRACE" |
    wc -l
}
rows() { sqlite3 "$DB" 'select count(*) from clips'; }

# wait_until <what> <command...>: polls the command for up to 10 s.
wait_until() {
  local what="$1"
  shift
  for _ in $(seq 1 200); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "$what"
}
clips_reach() { (($(count torvex://clip-saved) >= $1)); }
# clips_now <n> <what>: after a moment for a second road's press, exactly n.
clips_now() {
  sleep 0.3
  expect_eq "$2" "$(count torvex://clip-saved)" "$1"
  expect_eq "$2 rows" "$(rows)" "$1"
}
active_is() {
  call recording_status '{}'
  [[ "$(jq .active <<<"$BODY")" == "$1" ]]
}
# Both roads' debounce windows have passed.
settle() { sleep 0.6; }

save_hotkeys() {  # clip, toggle -> STATUS and BODY of save_app_config
  call load_app_config '{}'
  local config
  config="$(jq -c --arg c "$1" --arg t "$2" '.recording.hotkeyClip = $c | .recording.hotkeyToggle = $t' <<<"$BODY")"
  call save_app_config "{\"config\":$config}"
}

case "$scenario" in
road)
  start_app
  listen_events

  # Idle: the press fails; the interface hears of it once it is ready.
  expect_eq "idle press" "$(shortcut F8 pressed)" true
  wait_until "idle notice" \
    test "$(trace_count notify "Could not save clip" "Start recording before using the clip hotkey.")" = 1
  sleep 0.2
  expect_eq "held failure" "$(count torvex://clip-save-failed)" 0
  call ui_ready '{}'
  wait_until "failure after ui_ready" test "$(count torvex://clip-save-failed)" = 1
  expect_eq "failure payload" "$(payloads torvex://clip-save-failed)" '{"message":"recording is not active"}'

  # Small synthetic clips: 320x240 at 1 fps, 5 s.
  call load_app_config '{}'
  config="$(jq -c '.recording.width = 320 | .recording.height = 240 | .recording.targetFps = 1 |
    .recording.clipLengthSeconds = 5' <<<"$BODY")"
  call save_app_config "{\"config\":$config}"
  expect_eq "small settings" "$STATUS" 200
  expect_eq "unchanged hotkeys" "$(grep -c shortcut- "$TORVEX_SHELL_TRACE")" 2
  call start_recording "$SMOKE"
  expect_eq start "$STATUS" 200
  source_id="$(jq -r .source_id <<<"$BODY")"
  settle

  # The shortcut road: one clip, its row, its file, its notice.
  expect_eq press "$(shortcut F8 pressed)" true
  wait_until "first clip" clips_reach 1
  clip="$(payloads torvex://clip-saved)"
  expect_eq "clip keys" "$(jq -c keys_unsorted <<<"$clip")" "$SAVED_KEYS"
  path="$(jq -r .local_path <<<"$clip")"
  seconds="$(jq .duration_seconds <<<"$clip")"
  expect_eq "clip frames" "$(ffprobe -v error -count_frames -show_entries stream=codec_name,width,nb_read_frames \
    -of json "$path" | jq -c '.streams[0] | [.codec_name, .width, .nb_read_frames]')" \
    "[\"rawvideo\",320,\"$seconds\"]"
  expect_eq "catalog row" "$(sqlite3 "$DB" "select count(*) from clips where id = '$(jq -r .id <<<"$clip")'")" 1
  expect_eq "saved notice" "$(trace_count notify "Clip saved" "Saved the last $seconds seconds.")" 1
  expect_eq release "$(shortcut F8 released)" true
  expect_eq "unregistered key" "$(shortcut F12 pressed)" false

  # Both roads at once are one press; a held key is one press.
  settle
  key 77 1
  shortcut F8 pressed >/dev/null
  sleep 0.1
  key 77 0
  wait_until "second clip" clips_reach 2
  clips_now 2 "shortcut and key byte"
  settle
  key 77 1
  sleep 2
  key 77 0
  wait_until "third clip" clips_reach 3
  clips_now 3 "held key"
  settle
  key 77 1
  sleep 0.2
  key 77 0
  wait_until "fourth clip" clips_reach 4
  clips_now 4 "pressed again"

  # Ctrl+Shift+B by key bytes pauses, and again resumes the same source.
  settle
  key 11 1
  key 10 1
  key 42 1
  wait_until paused active_is false
  key 42 0
  wait_until "paused notice" \
    test "$(trace_count notify "Recording paused" "Background recording is paused.")" = 1
  settle
  key 42 1
  wait_until resumed active_is true
  key 42 0
  key 10 0
  key 11 0
  expect_eq "resumed source" "$(jq -r .source_id <<<"$BODY")" "$source_id"
  wait_until "resumed notice" \
    test "$(trace_count notify "Recording resumed" "Background recording is active.")" = 1

  # A changed clip hotkey swaps the registration once.
  save_hotkeys F7 Ctrl+Shift+B
  expect_eq "F7 save" "$STATUS" 200
  expect_eq "F8 unregistered" "$(trace_count shortcut-unregister F8)" 1
  expect_eq "F7 registered" "$(trace_count shortcut-register F7)" 1
  log_line "registered hotkey" >/dev/null || fail "no registered hotkey line"
  save_hotkeys F7 Ctrl+Shift+B
  expect_eq "F7 again" "$(grep -c shortcut- "$TORVEX_SHELL_TRACE")" 4

  # Equal hotkeys: refused, yet saved; F9 clips by both roads and never toggles.
  save_hotkeys F9 F9
  expect_eq "F9 status" "$STATUS" 400
  expect_eq "F9 text" "$BODY" "clip and pause/resume hotkeys must be different"
  expect_eq "F9 saved" "$(jq -r .recording.hotkeyToggle "$SETTINGS")" F9
  sleep 1.2  # the polling thread reads the settings about once a second
  settle
  key 78 1
  sleep 0.2
  key 78 0
  wait_until "F9 clip" clips_reach 5
  clips_now 5 "F9"
  active_is true || fail "F9 toggled: $BODY"

  # Swapped hotkeys both register: F8 only toggles, Ctrl+Shift+B only clips.
  save_hotkeys Ctrl+Shift+B F8
  expect_eq "swap status" "$STATUS" 200
  settle
  expect_eq "swap clip" "$(shortcut Ctrl+Shift+B pressed)" true
  wait_until "swap clip saved" clips_reach 6
  active_is true || fail "Ctrl+Shift+B toggled"
  settle
  expect_eq "swap toggle" "$(shortcut F8 pressed)" true
  wait_until "swap paused" active_is false
  clips_now 6 "at the end"
  stop_app
  ;;
*)
  fail "unknown scenario $scenario"
  ;;
esac
