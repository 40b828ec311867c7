#!/usr/bin/env bash
# The elevated-input commands through the running program:
# input_host_e2e.sh <scenario> <torvex_desktop> <source dir> [fake bootstrap].
# Starts the program headless in a temporary home with its own machine-state
# folder and a resource folder holding a bootstrap that logs its arguments
# (with the fake bootstrap given: that program, which installs the build's
# collector and registers its task, beside the collector), and answers the
# administrator prompt through the headless /shell/uac-prompt control.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
fake_bootstrap="${4:-}"
E2E_PREFIX=torvex-input-host-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
export TORVEX_SIM_SYSTEM_DIR="$root/sim"
export TORVEX_RESOURCE_DIR="$root/res"
mkdir -m 700 "$TORVEX_SIM_SYSTEM_DIR"
mkdir -p "$TORVEX_RESOURCE_DIR"
BOOT_LOG="$root/bootstrap.log"
if [[ -n "$fake_bootstrap" ]]; then
  export TORVEX_FAKE_BOOTSTRAP_LOG="$BOOT_LOG"
  cp "$fake_bootstrap" "$TORVEX_RESOURCE_DIR/torvex-input-bootstrap.exe"
  cp "$(dirname "$desktop")/torvex-input-host.exe" "$TORVEX_RESOURCE_DIR/"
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
  PROTECTED="$TORVEX_SIM_SYSTEM_DIR/Program Files/Torvexd"
  KEYBOARD="$TORVEX_SIM_SYSTEM_DIR/keyboard"
  head -c 256 /dev/zero >"$KEYBOARD"
  key() { printf "\\x0$2" | dd of="$KEYBOARD" bs=1 seek=$((16#$1)) conv=notrunc status=none; }
  rows() { sqlite3 "$DB" 'select count(*) from clips'; }
  rows_above() { (($(rows) > $1)); }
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
  ACTIVE='{"installed":true,"updateRequired":false,"legacyTasks":false,"enabled":true,"active":true,"error":null}'
  DISABLED='{"installed":true,"updateRequired":false,"legacyTasks":false,"enabled":false,"active":false,"error":null}'
  # enable: approved, the answer is active and the collector runs the
  # task's seven-argument line for this desktop; sets COLLECTOR.
  enable() {
    uac approve
    call set_input_host_enabled '{"enabled":true}'
    expect_eq "enable answer" "$(jq -c . <<<"$BODY" 2>/dev/null || echo "$BODY")" "$ACTIVE"
    COLLECTOR="$(collector_pid)" || fail "no collector process"
    local line
    line="$(tr '\0' ' ' <"/proc/$COLLECTOR/cmdline")"
    [[ "$line" =~ ^"$PROTECTED/torvex-input-host.exe --session --owner-pid $PID --owner-start $(filetime "$PID") --pipe "'\\.\pipe\torvexd-input-session-'"$PID-"[0-9a-f-]{16,}" "$ ]] ||
      fail "collector line: $line"
  }

  start_app
  # A small synthetic recording to save clips from.
  call load_app_config '{}'
  config="$(jq -c '.recording.width = 320 | .recording.height = 240 | .recording.targetFps = 1 |
    .recording.clipLengthSeconds = 5' <<<"$BODY")"
  call save_app_config "{\"config\":$config}"
  call start_recording '{"sourceId":"synthetic://smoke","width":320,"height":240,"targetFps":1,"bufferSeconds":30}'
  expect_eq "recording" "$STATUS" 200

  uac approve
  call install_input_host '{}'
  expect_eq "installed" "$(jq -c . <<<"$BODY" 2>/dev/null || echo "$BODY")" "$DISABLED"
  enable
  expect_eq "bootstrap runs" "$(cat "$BOOT_LOG")" \
    "--install"$'\n'"--enable --owner-pid $PID --owner-start $(filetime "$PID")"

  # F8 through the collector: one clip (the desktop's own key table is
  # silent while the session runs).
  before="$(rows)"
  key 77 1
  wait_seconds 10 "no clip from the collector's press (clips before: $before)" rows_above "$before"
  key 77 0
  sleep 0.6
  expect_eq "clips from one press" "$(rows)" $((before + 1))

  uac approve
  call set_input_host_enabled '{"enabled":false}'
  expect_eq "disable answer" "$(jq -c . <<<"$BODY" 2>/dev/null || echo "$BODY")" "$DISABLED"
  gone_within "$COLLECTOR" "disabled"
  expect_eq "maintenance run" "$(tail -n1 "$BOOT_LOG")" \
    "--disable --owner-pid $PID --owner-start $(filetime "$PID")"

  # The desktop killed: its collector follows.
  enable
  kill -KILL "$PID"
  wait "$PID" 2>/dev/null || true
  PID=""
  gone_within "$COLLECTOR" "desktop killed"
  ;;
*)
  fail "unknown scenario $scenario"
  ;;
esac
echo ok
