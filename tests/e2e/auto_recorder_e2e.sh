#!/usr/bin/env bash
# The auto game recorder in the running program: auto_recorder_e2e.sh
# <scenario> <torvex_desktop> <source dir>. A world of one monitor and a
# focused, recognised game window that gets frames; recording starts by
# itself, turning the setting off stops it, and on again starts it again.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
records="$4"
E2E_PREFIX=torvex-auto-recorder-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
EVENTS="$root/events.txt"
LISTENER=""
extra_cleanup() {
  if [[ -n "$LISTENER" ]]; then kill "$LISTENER" 2>/dev/null || true; fi
}

cat >"$root/world.json" <<'JSON'
{
  "monitors": [{"device": "\\\\.\\DISPLAY1", "rect": [0, 0, 640, 360], "refresh": 30}],
  "windows": [{"handle": "0x30070", "title": "VALORANT", "pid": 4104, "rect": [0, 0, 320, 240],
               "hz": 30}],
  "foreground": "0x30070",
  "processes": [{"pid": 4104, "image": "C:\\Games\\Valorant\\valorant.exe",
                 "module": "valorant.exe"}]
}
JSON
export TORVEX_SIM_WORLD="$root/world.json"

# Small recordings: the settings exist before the first tick.
mkdir -p "$APP"
"$records" defaults AppConfig |
  jq -c '.recording.width = 320 | .recording.height = 240 | .recording.targetFps = 30 |
    .recording.clipLengthSeconds = 5 | .recording.autoStartDetectedGames = true' >"$APP/settings.json"

payloads() {  # event name -> its payloads, one a line
  grep -v '^ready$' "$EVENTS" | jq -c --arg e "$1" 'select(.event == $e) | .payload'
}
started_on_window() {
  payloads torvex://recording-status | jq -e -s \
    'any(.active == true and (.source_id | startswith("wgc://window/0x")))' >/dev/null
}
active_is() {
  call recording_status '{}'
  [[ "$(jq .active <<<"$BODY")" == "$1" ]]
}
set_auto_start() {
  call load_app_config '{}'
  local config
  config="$(jq -c --argjson on "$1" '.recording.autoStartDetectedGames = $on' <<<"$BODY")"
  call save_app_config "{\"config\":$config}"
  expect_eq "settings saved" "$STATUS" 200
}

case "$scenario" in
road)
  start_app
  : >"$EVENTS"
  python3 "$src/app/src/commands/recording/tests/events_listener.py" "$PORT" "$TOKEN" "$EVENTS" &
  LISTENER=$!
  wait_seconds 10 "events socket not ready" grep -qx ready "$EVENTS"

  # The first start may come before the listener: the status shows it.
  wait_seconds 5 "auto-started recording" active_is true
  expect_eq "recording source" "$(jq -r .source_id <<<"$BODY")" "wgc://window/0x30070"

  set_auto_start false
  wait_seconds 5 "the setting off stops it" active_is false
  line="$(log_line "stopped auto-started recording")" || fail "no stop log line"
  [[ "$line" == *'reason=auto game recording is disabled'* ]] || fail "stop reason: $line"

  # On again: the same window is recorded again, and the interface hears it.
  set_auto_start true
  wait_seconds 5 "a start event on the game window" started_on_window
  ;;
*)
  fail "unknown scenario $scenario"
  ;;
esac
