#!/usr/bin/env bash
# The elevated-input commands through the running program, before any
# collector exists: input_host_e2e.sh <scenario> <torvex_desktop> <source
# dir>. Starts the program headless in a temporary home with its own
# machine-state folder and a resource folder holding a bootstrap that logs
# its arguments, and answers the administrator prompt through the headless
# /shell/uac-prompt control.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
E2E_PREFIX=torvex-input-host-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
export TORVEX_SIM_SYSTEM_DIR="$root/sim"
export TORVEX_RESOURCE_DIR="$root/res"
mkdir -m 700 "$TORVEX_SIM_SYSTEM_DIR"
mkdir -p "$TORVEX_RESOURCE_DIR"
BOOT_LOG="$root/bootstrap.log"
cat >"$TORVEX_RESOURCE_DIR/torvex-input-bootstrap.exe" <<EOS
#!/bin/sh
printf '%s\n' "\$*" >>"$BOOT_LOG"
exit 0
EOS
chmod +x "$TORVEX_RESOURCE_DIR/torvex-input-bootstrap.exe"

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
*)
  fail "unknown scenario $scenario"
  ;;
esac
echo ok
