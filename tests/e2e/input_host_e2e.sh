#!/usr/bin/env bash
# The elevated-input commands through the running program:
# input_host_e2e.sh <scenario> <torvex_desktop> <source dir> [torvex-input-check
# [test collector]].
# Starts the program headless in a temporary home with its own machine-state
# folder and a resource folder holding a bootstrap that logs its arguments
# (with the check tool given: the build's bootstrap and collector, so the
# real bootstrap, collector and maintenance program run), and answers the
# administrator prompt through the headless /shell/uac-prompt control.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
input_check="${4:-}"
test_collector="${5:-}"
E2E_PREFIX=torvex-input-host-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
export TORVEX_SIM_SYSTEM_DIR="$root/sim"
export TORVEX_RESOURCE_DIR="$root/res"
mkdir -m 700 "$TORVEX_SIM_SYSTEM_DIR"
mkdir -p "$TORVEX_RESOURCE_DIR"
BOOT_LOG="$root/bootstrap.log"
if [[ -n "$input_check" ]]; then
  cp "$(dirname "$desktop")/torvex-input-bootstrap.exe" "$(dirname "$desktop")/torvex-input-host.exe" \
    "$TORVEX_RESOURCE_DIR/"
  mkdir "$TORVEX_SIM_SYSTEM_DIR/Program Files"
else
  cat >"$TORVEX_RESOURCE_DIR/torvex-input-bootstrap.exe" <<EOS
#!/bin/sh
printf '%s\n' "\$*" >>"$BOOT_LOG"
exit 0
EOS
  chmod +x "$TORVEX_RESOURCE_DIR/torvex-input-bootstrap.exe"
fi

IDLE='{"installed":false,"updateRequired":false,"legacyTasks":false,"enabled":false,"active":false,"error":null}'

uac() {  # approve|decline
  curl -s -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -d "{\"answer\":\"$1\"}" "${URL}shell/uac-prompt" >/dev/null
}

# FILETIME of a process from /proc/<pid>/stat and the boot time.
filetime() {
  local ticks btime hz
  ticks="$(sed -E 's/.*\) //' "/proc/$1/stat" | awk '{print $20}')"
  btime="$(awk '/^btime/ {print $2}' /proc/stat)"
  hz="$(getconf CLK_TCK)"
  echo $((116444736000000000 + btime * 10000000 + ticks * (10000000 / hz)))
}

PROTECTED="$TORVEX_SIM_SYSTEM_DIR/Program Files/Torvexd"
# The pid of the running collector (the protected copy), if any.
collector_pid() {
  local d
  for d in /proc/[0-9]*; do
    [[ "$(readlink "$d/exe" 2>/dev/null)" == "$PROTECTED/torvex-input-host.exe" ]] &&
      echo "${d#/proc/}" && return 0
  done
  return 1
}
running() {  # a zombie has ended too
  [[ -e "/proc/$1/stat" ]] && [[ "$(sed -E 's/.*\) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" != Z ]]
}
answer() { jq -c . <<<"$BODY" 2>/dev/null || echo "$BODY"; }  # compact, or the error text
ACTIVE='{"installed":true,"updateRequired":false,"legacyTasks":false,"enabled":true,"active":true,"error":null}'
DISABLED='{"installed":true,"updateRequired":false,"legacyTasks":false,"enabled":false,"active":false,"error":null}'
status_is() {  # jq filter over input_host_status, expected value
  call input_host_status '{}'
  [[ "$(jq -c "$1" <<<"$BODY" 2>/dev/null)" == "$2" ]]
}
# Where nothing is left to end, the quick way out.
kill_app() {
  kill -KILL "$PID"
  wait "$PID" 2>/dev/null || true
  PID=""
}

case "$scenario" in
prompt)
  start_app
  call input_host_status '{}'
  expect_eq "status answer" "$STATUS" 200
  expect_eq "nothing installed" "$(jq -c . <<<"$BODY")" "$IDLE"
  call admin_is_elevated '{}'
  expect_eq "not elevated" "$BODY" false

  call set_input_host_enabled '{"enabled":1}'
  [[ "$BODY" == "invalid args \`enabled\` for command \`set_input_host_enabled\`: "* ]] ||
    fail "enabled 1: $BODY"

  # A declined prompt: the system's text with its code; nothing ran.
  uac decline
  call set_input_host_enabled '{"enabled":true}'
  [[ "$BODY" =~ ^administrator\ approval\ was\ canceled,\ blocked,\ or\ failed:\ .*\(0x[0-9A-F]{8}\)$ ]] ||
    fail "declined: $BODY"
  [[ ! -e "$BOOT_LOG" ]] || fail "the bootstrap ran without approval"

  # Approved at once on retry: the bootstrap gets the owner arguments; as it
  # registers nothing, the command says so.
  uac approve
  call set_input_host_enabled '{"enabled":true}'
  expect_eq "approved without an authorization" "$BODY" \
    "administrator approval did not produce a valid persistent admin-game hotkey authorization"
  expect_eq "bootstrap arguments" "$(cat "$BOOT_LOG")" \
    "--enable --owner-pid $PID --owner-start $(filetime "$PID")"
  stop_app
  ;;
collector)
  KEYBOARD="$TORVEX_SIM_SYSTEM_DIR/keyboard"
  head -c 256 /dev/zero >"$KEYBOARD"
  key() { printf "\\x0$2" | dd of="$KEYBOARD" bs=1 seek=$((16#$1)) conv=notrunc status=none; }
  rows() { sqlite3 -cmd '.timeout 5000' "$DB" 'select count(*) from clips'; }
  rows_above() { (($(rows) > $1)); }
  # gone_within <pid> <what>: the process ends within 1 s of now.
  gone_within() {
    local start=${EPOCHREALTIME/./} took
    while running "$1"; do
      took=$((${EPOCHREALTIME/./} - start))
      ((took < 5000000)) || fail "$2: collector $1 still running after 5 s"
      sleep 0.02
    done
    took=$((${EPOCHREALTIME/./} - start))
    ((took < 1000000)) || fail "$2: the collector took $((took / 1000)) ms to exit"
  }
  # enable: approved, the answer is active and the collector runs the
  # task's seven-argument line for this desktop; sets COLLECTOR.
  enable() {
    uac approve
    call set_input_host_enabled '{"enabled":true}'
    expect_eq "enable answer" "$(answer)" "$ACTIVE"
    COLLECTOR="$(collector_pid)" || fail "no collector process"
    local line
    line="$(tr '\0' ' ' <"/proc/$COLLECTOR/cmdline")"
    [[ "$line" =~ ^"$PROTECTED/torvex-input-host.exe --session --owner-pid $PID --owner-start $(filetime "$PID") --pipe "'\\.\pipe\torvexd-input-session-'"$PID-"[0-9a-f-]{16,}" "$ ]] ||
      fail "collector line: $line"
  }

  recording_is() {
    call recording_status '{}'
    [[ "$(jq .active <<<"$BODY")" == "$1" ]]
  }
  status_events() { grep -c '"torvex://input-host-status"' "$EVENTS" || true; }
  # toggle_keys <1|0>: Ctrl+Shift+B down or up.
  toggle_keys() { key 11 "$1" && key 10 "$1" && key 42 "$1"; }
  EVENTS="$root/events.txt"
  LISTENER=""
  extra_cleanup() { if [[ -n "$LISTENER" ]]; then kill "$LISTENER" 2>/dev/null || true; fi; }

  start_app
  : >"$EVENTS"
  python3 "$src/app/src/commands/recording/tests/events_listener.py" "$PORT" "$TOKEN" "$EVENTS" &
  LISTENER=$!
  wait_seconds 10 "events socket not ready" grep -qx ready "$EVENTS"
  # An enable waiting at its prompt holds the lock: status calls wait for
  # it, greet does not.
  ipc_to() {  # command, args, file: the answer's body, in the background
    curl -s -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
      -d "$2" "${URL}ipc/$1" >"$3" &
  }
  ipc_to set_input_host_enabled '{"enabled":true}' "$root/waiting-enable.txt"
  waiting_enable=$!
  status_waits() {
    ! curl -s --max-time 0.5 -X POST -H "Authorization: Bearer $TOKEN" \
      -H 'Content-Type: application/json' -d '{}' "${URL}ipc/input_host_status" >/dev/null
  }
  wait_seconds 10 "the enable never held the lock" status_waits
  waiting=()
  for i in 1 2 3 4 5; do
    ipc_to input_host_status '{}' "$root/waiting-status-$i.txt"
    waiting+=($!)
  done
  greet_start=${EPOCHREALTIME/./}
  call greet '{"name":"lock"}'
  greet_took=$((${EPOCHREALTIME/./} - greet_start))
  expect_eq "greet while the lock is held" "$STATUS" 200
  ((greet_took < 1000000)) || fail "greet took $((greet_took / 1000)) ms behind the lock"
  for i in 1 2 3 4 5; do
    [[ ! -s "$root/waiting-status-$i.txt" ]] || fail "status $i answered while the enable held the lock"
  done
  uac decline
  wait "$waiting_enable" "${waiting[@]}"
  [[ "$(cat "$root/waiting-enable.txt")" == "administrator approval was canceled, blocked, or failed: "* ]] ||
    fail "declined enable: $(cat "$root/waiting-enable.txt")"
  for i in 1 2 3 4 5; do
    expect_eq "status $i after the prompt" "$(jq -c . "$root/waiting-status-$i.txt")" "$IDLE"
  done

  # A small synthetic recording to save clips from.
  call load_app_config '{}'
  config="$(jq -c '.recording.width = 320 | .recording.height = 240 | .recording.targetFps = 1 |
    .recording.clipLengthSeconds = 5' <<<"$BODY")"
  call save_app_config "{\"config\":$config}"
  call start_recording '{"sourceId":"synthetic://smoke","width":320,"height":240,"targetFps":1,"bufferSeconds":30}'
  expect_eq "recording" "$STATUS" 200

  uac approve
  call install_input_host '{}'
  expect_eq "installed" "$(answer)" "$DISABLED"
  events_before="$(status_events)"
  enable
  wait_seconds 5 "no status event for the session" test "$(status_events)" -gt "$events_before"
  # The bootstrap wrote this build's programs and registered this user's task.
  cmp -s "$PROTECTED/torvex-input-host.exe" "$(dirname "$desktop")/torvex-input-host.exe" ||
    fail "the protected collector differs from the shipped one"
  cmp -s "$PROTECTED/torvex-input-bootstrap.exe" \
    "$(dirname "$desktop")/../helpers/input-maintenance/torvex-input-maintenance" ||
    fail "the protected maintenance program differs from the build's"
  SID="S-1-5-21-1004336348-1177238915-682003330-$((1000 + $(id -u)))"
  registrations() {
    jq -r '[(.scheduler.folders // [])[].path, (.scheduler.tasks // [])[].path] | join(" ")' \
      "$TORVEX_SIM_SYSTEM_DIR/machine.json"
  }
  expect_eq "registered tasks" "$(registrations)" '\TorvexdInput \TorvexdInput\Collector-'"$SID"

  # F8 through the collector: one clip (the desktop's own key table is
  # silent while the session runs).
  before="$(rows)"
  key 77 1
  wait_seconds 10 "no clip from the collector's press (clips before: $before)" rows_above "$before"
  key 77 0
  sleep 0.6
  expect_eq "clips from one press" "$(rows)" $((before + 1))
  polled_presses() { grep -h "torvex-hotkey-poll .*queued clip hotkey press" "$LOGS"/* | wc -l; }
  polled_is() { [[ "$(polled_presses)" == "$1" ]]; }
  expect_eq "presses the desktop's key table took during the session" "$(polled_presses)" 0

  # Ctrl+Shift+B through the collector pauses, and again resumes.
  toggle_keys 1
  wait_seconds 10 "the collector's toggle did not pause" recording_is false
  toggle_keys 0
  sleep 0.6
  toggle_keys 1
  wait_seconds 10 "the collector's toggle did not resume" recording_is true
  toggle_keys 0

  # A new clip key reaches the running collector with the next re-sent
  # configuration, within 1.5 s.
  call load_app_config '{}'
  call save_app_config "{\"config\":$(jq -c '.recording.hotkeyClip = "F7"' <<<"$BODY")}"
  expect_eq "clip key F7" "$STATUS" 200
  sleep 1.5
  before="$(rows)"
  key 76 1
  wait_seconds 10 "no clip from F7 1.5 s after the change" rows_above "$before"
  key 76 0

  # The collector killed: the session ends with its error, and the
  # desktop's own key table takes the clip key again.
  events_before="$(status_events)"
  kill -KILL "$COLLECTOR"
  wait_seconds 10 "no disconnect status" status_is '[.active, .error]' '[false,"input collector disconnected"]'
  wait_seconds 5 "no status event for the disconnect" test "$(status_events)" -gt "$events_before"
  sleep 0.6
  before="$(rows)"
  key 76 1
  wait_seconds 10 "F7 did not fire after the session ended" rows_above "$before"
  key 76 0
  wait_seconds 5 "the desktop's key table did not take F7" polled_is 1

  # Disabled through the protected maintenance program, which acts only
  # when run from there: this user's task goes; another user's task, the
  # folder and the files stay.
  enable
  OTHER_SID="S-1-5-21-1004336348-1177238915-682003330-$((2000 + $(id -u)))"
  machine="$TORVEX_SIM_SYSTEM_DIR/machine.json"
  jq --arg mine "$SID" --arg other "$OTHER_SID" '.scheduler.tasks += [.scheduler.tasks[0] |
    walk(if type == "string" then gsub($mine; $other) else . end)]' "$machine" >"$machine.new"
  mv "$machine.new" "$machine"
  uac approve
  call set_input_host_enabled '{"enabled":false}'
  expect_eq "disable answer" "$(answer)" "$DISABLED"
  gone_within "$COLLECTOR" "disabled"
  # Its instance's keeper records how it ended.
  wait_seconds 5 "no result for the disabled collector" test -s "$TORVEX_SIM_SYSTEM_DIR/task-results/$COLLECTOR"
  expect_eq "the disabled collector's end" "$(cat "$TORVEX_SIM_SYSTEM_DIR/task-results/$COLLECTOR")" "exit 1"
  expect_eq "tasks after the disable" "$(registrations)" '\TorvexdInput \TorvexdInput\Collector-'"$OTHER_SID"
  expect_eq "protected files after the disable" "$(ls -A "$PROTECTED" | tr '\n' ' ')" \
    "torvex-input-bootstrap.exe torvex-input-host.exe "

  # The desktop killed: its collector follows.
  enable
  kill_app
  gone_within "$COLLECTOR" "desktop killed"
  kill "$LISTENER" 2>/dev/null || true
  LISTENER=""

  # Started elevated: no session, and the start-up says why.
  TORVEX_SIM_ELEVATED=1 start_app
  call admin_is_elevated '{}'
  expect_eq "elevated" "$BODY" true
  wait_seconds 10 "no elevated start-up error" status_is .error \
    '"restart Torvexd normally before using admin-game hotkey support; only the collector should be elevated"'
  ! collector_pid >/dev/null || fail "a collector for an elevated desktop"
  kill_app

  # Started normally: the session comes up by itself; the tray's quit ends
  # the program with 0 and its collector within 6 s.
  start_app
  wait_seconds 10 "no session at start-up" status_is '[.installed, .enabled, .active]' '[true,true,true]'
  COLLECTOR="$(collector_pid)" || fail "no collector process at start-up"
  curl -s -X POST -H "Authorization: Bearer $TOKEN" "${URL}shell/tray-menu?id=quit" >/dev/null
  code=0
  wait "$PID" || code=$?
  PID=""
  expect_eq "exit code after quit" "$code" 0
  quit_start=${EPOCHREALTIME/./}
  while running "$COLLECTOR"; do
    (($(( ${EPOCHREALTIME/./} - quit_start)) < 6000000)) || fail "collector still running 6 s after quit"
    sleep 0.05
  done

  # A shipped collector that differs by one byte: an update is due, and no
  # session starts.
  printf '\x00' | dd of="$TORVEX_RESOURCE_DIR/torvex-input-host.exe" bs=1 seek=100 conv=notrunc status=none
  cmp -s "$TORVEX_RESOURCE_DIR/torvex-input-host.exe" "$PROTECTED/torvex-input-host.exe" &&
    printf '\x01' | dd of="$TORVEX_RESOURCE_DIR/torvex-input-host.exe" bs=1 seek=100 conv=notrunc status=none
  start_app
  wait_seconds 10 "no update due" status_is '[.updateRequired, .active]' '[true,false]'
  ! collector_pid >/dev/null || fail "a session with an outdated collector"
  kill_app

  # The product's uninstaller: the check, then the protected copy elevated;
  # the program waits as its tombstone for the simulated restart.
  BOOTSTRAP="$TORVEX_RESOURCE_DIR/torvex-input-bootstrap.exe"
  TORVEX_SIM_ELEVATED=1 "$BOOTSTRAP" --check-uninstall || fail "uninstall check with the helper installed"
  TORVEX_SIM_ELEVATED=1 "$PROTECTED/torvex-input-bootstrap.exe" --uninstall || fail "uninstall failed"
  expect_eq "tasks after the uninstall" "$(registrations)" ""
  tombstones=("$PROTECTED"/.torvex-input-bootstrap-uninstall-*.exe)
  expect_eq "protected folder after the uninstall" "$(ls -A "$PROTECTED" | wc -l) ${#tombstones[@]}" "1 1"
  [[ -f "${tombstones[0]}" ]] || fail "no tombstone after the uninstall"
  "$BOOTSTRAP" --check-uninstall || fail "uninstall check after the uninstall"
  "$input_check" restart >/dev/null || fail "the simulated restart failed"
  [[ -d "$PROTECTED" && -z "$(ls -A "$PROTECTED")" ]] || fail "the restart left $(ls -A "$PROTECTED")"
  start_app
  call input_host_status '{}'
  expect_eq "status after the uninstall" "$(jq -c . <<<"$BODY")" "$IDLE"
  kill_app
  ;;
scripted)
  # The build's bootstrap installs; then the test collector takes the
  # collector's place, logging what the desktop sends and sending what its
  # control FIFO says.
  CLOG="$root/collector.log"
  CONTROL="$root/collector.fifo"
  mkfifo "$CONTROL"
  export TORVEX_FAKE_COLLECTOR_LOG="$CLOG" TORVEX_FAKE_COLLECTOR_CONTROL="$CONTROL"
  # Opening the FIFO waits for its reader: bounded, so a collector that is
  # gone fails the check instead of holding it.
  tell() {
    timeout 20 sh -c 'printf "%s\n" "$1" >"$2"' tell "$1" "$CONTROL" ||
      fail "the test collector did not take \"$1\" within 20 s"
  }
  # The bytes logged so far (or up to <ms> after the collector started), one
  # line of hex.
  logged() { awk -v upto="${1:-}" 'upto == "" || $1 <= upto { $1 = ""; printf "%s", $0 }' "$CLOG"; }
  frames_of() { grep -o ' 54 56 49 43 02' <<<"$1" | wc -l; }
  logged_has() { [[ -s "$CLOG" ]] && [[ "$(logged)" == *"$1"* ]]; }
  logged_past() { [[ -s "$CLOG" ]] && awk -v t="$1" '$1 > t { found = 1 } END { exit !found }' "$CLOG"; }
  queued_presses() { grep -h "queued clip hotkey press" "$LOGS"/* | wc -l; }
  presses_are() { [[ "$(queued_presses)" == "$1" ]]; }

  start_app
  uac approve
  call install_input_host '{}'
  expect_eq "installed" "$(answer)" "$DISABLED"
  uac approve
  call set_input_host_enabled '{"enabled":true}'
  expect_eq "enabled with the build's collector" "$(answer)" "$ACTIVE"
  # That collector ended, the test collector is written over the protected
  # copy in place (so it keeps its descriptor) and over the shipped one (so
  # no update is due).
  real="$(collector_pid)" || fail "no collector process"
  kill -KILL "$real"
  wait_seconds 10 "no disconnect status" status_is '[.active, .error]' '[false,"input collector disconnected"]'
  wait_seconds 5 "the build's collector did not end" eval '! running '"$real"
  cat "$test_collector" >"$PROTECTED/torvex-input-host.exe"
  cp "$test_collector" "$TORVEX_RESOURCE_DIR/torvex-input-host.exe"
  "$input_check" installation >/dev/null || fail "the test collector's copy is not a protected installation"

  # Authorised already: the session starts without a prompt, and the first
  # bytes are the configuration of F8 and Ctrl+Shift+B.
  call set_input_host_enabled '{"enabled":true}'
  expect_eq "enabled with the test collector" "$(answer)" "$ACTIVE"
  wait_seconds 5 "the test collector logged nothing" test -s "$CLOG"
  expect_eq "first configuration" "$(logged | cut -c1-27)" " 54 56 49 43 02 77 00 42 03"
  # A new clip key reaches the collector with the next configuration.
  call load_app_config '{}'
  call save_app_config "{\"config\":$(jq -c '.recording.hotkeyClip = "F7"' <<<"$BODY")}"
  expect_eq "clip key F7" "$STATUS" 200
  saved=${EPOCHREALTIME/./}
  wait_seconds 5 "F7 never reached the collector" logged_has " 54 56 49 43 02 76 00 42 03"
  took=$((${EPOCHREALTIME/./} - saved))
  ((took <= 1500000)) || fail "F7 reached the collector after $((took / 1000)) ms"

  # A press frame in two writes is one press, and the session goes on.
  expect_eq "presses before" "$(queued_presses)" 0
  tell "split clip"
  wait_seconds 5 "the split frame gave no press" presses_are 1
  status_is '[.active, .error]' '[true,null]' || fail "the split frame ended the session: $BODY"

  # Re-sent every second (the checks above ran meanwhile): 2 to 4 in its first 3 s.
  wait_seconds 10 "the session ended before 3 s" logged_past 3000
  frames="$(frames_of "$(logged 3000)")"
  ((frames >= 2 && frames <= 4)) || fail "$frames configurations in 3 s: $(logged 3000)"

  # An invalid frame ends the session; the collector then ends with 1.
  fake="$(collector_pid)" || fail "no test collector process"
  tell invalid
  wait_seconds 10 "no invalid-event status" status_is '[.active, .error]' \
    '[false,"input collector sent an invalid event"]'
  wait_seconds 5 "no result for the test collector" test -s "$TORVEX_SIM_SYSTEM_DIR/task-results/$fake"
  expect_eq "the test collector's end" "$(cat "$TORVEX_SIM_SYSTEM_DIR/task-results/$fake")" "exit 1"
  expect_eq "presses after the invalid frame" "$(queued_presses)" 1

  # The next task instance runs unelevated: the desktop refuses it.
  "$input_check" unelevated-run >/dev/null || fail "could not script an unelevated run"
  call set_input_host_enabled '{"enabled":true}'
  expect_eq "enable with an unelevated collector" "$BODY" "input collector is not elevated"
  status_is .error '"input collector is not elevated"' || fail "status after the unelevated run: $BODY"
  expect_eq "the scripted run was taken" \
    "$(jq .scheduler.next_run_unelevated "$TORVEX_SIM_SYSTEM_DIR/machine.json")" false
  stop_app
  ;;
*)
  fail "unknown scenario $scenario"
  ;;
esac
echo ok
