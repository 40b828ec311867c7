#!/usr/bin/env bash
# Sets up the machine, builds the program (not the tests) and starts it in the
# world a player's machine would give it, each part a stand-in that a
# variable replaces:
# - the simulated desktop scripts/worlds/desktop.json (TORVEX_SIM_WORLD; set
#   but empty: the built-in world without monitors) with its drives
#   (TORVEX_SIM_DRIVES);
# - the local cloud service torvex-local-cloud (TORVEXD_API_URL, with
#   TORVEXD_WEB_URL the same origin), its state in the run folder;
# - a Secret Service for the credential store when the session bus offers
#   none: a private bus and gnome-keyring, kept in the run folder;
# - headless (no display): one printed address to open in a browser.
# The run folder is ${XDG_STATE_HOME:-~/.local/state}/torvexd-world.
# TORVEX_RUN_BINARY names an already built torvex_desktop to start instead,
# with no setup or build (the local service is taken from beside it).
# Ctrl+C or SIGTERM ends everything this started.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
desktop="${TORVEX_RUN_BINARY:-}"
if [[ -z "$desktop" ]]; then
  bash "$root/scripts/setup.sh"
  TORVEX_BUILD_TARGETS="torvex_desktop torvex-local-cloud" \
    bash "$root/scripts/build.sh" "$root/build" RelWithDebInfo
  desktop="$root/build/app/torvex_desktop"
fi
cloud_bin="$(dirname "$desktop")/torvex-local-cloud"

# The program ignores relative XDG folders, and so does this.
data="${XDG_DATA_HOME:-}"
[[ "$data" == /* ]] || data="$HOME/.local/share"
state="${XDG_STATE_HOME:-}"
[[ "$state" == /* ]] || state="$HOME/.local/state"
world="$state/torvexd-world"
bridge="$data/app.torvexd.desktop/bridge.json"
say() { echo "torvex: $*"; }

export TORVEX_SIM_WORLD="${TORVEX_SIM_WORLD-$root/scripts/worlds/desktop.json}"
# The world's drives, and where Windows would say the 32-bit programs are
# (the Steam client); bash cannot export a name with parentheses, env can.
program_env=(env)
if [[ -n "$TORVEX_SIM_WORLD" && -z "${TORVEX_SIM_DRIVES+set}" ]]; then
  drives="$(dirname "$TORVEX_SIM_WORLD")/drives"
  [[ -d "$drives" ]] && export TORVEX_SIM_DRIVES="$drives"
fi
if [[ -n "${TORVEX_SIM_DRIVES:-}" ]] && ! env | grep -q '^ProgramFiles(x86)='; then
  program_env+=('ProgramFiles(x86)=C:\Program Files (x86)')
fi

# One program per user: a second start hands its arguments to the first and
# ends, so nothing else is started for it.
if [[ -s "$bridge" ]] && running="$(jq -r .pid "$bridge" 2>/dev/null)" &&
  [[ "$running" =~ ^[0-9]+$ ]] && kill -0 "$running" 2>/dev/null; then
  say "Torvexd is already running (pid $running): handing the arguments to it"
  say "scripts/open.sh prints an address to open its interface"
  exec "${program_env[@]}" "$desktop" "$@"
fi

pids=()   # what this started, stopped in reverse order
program=""
bus_pid=""
short_dir=""
finish() {
  local rc=$? pid
  trap - EXIT INT TERM HUP
  if [[ -n "$program" ]] && kill -0 "$program" 2>/dev/null; then
    # The program's quit road: the tray's Quit. A second signal would end it
    # at once, so only one is sent, and a hard stop only after 8 s.
    kill -TERM "$program" 2>/dev/null || true
    for _ in $(seq 1 80); do
      kill -0 "$program" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$program" 2>/dev/null || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  [[ -n "$bus_pid" ]] && kill -TERM "$bus_pid" 2>/dev/null
  for pid in "${pids[@]}" $bus_pid; do
    for _ in $(seq 1 20); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [[ -n "$short_dir" ]] && rm -rf "$short_dir"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# wait_for <what> <pid> <check...>: until the check holds, while pid lives.
wait_for() {
  local what="$1" pid="$2"
  shift 2
  for _ in $(seq 1 600); do
    "$@" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      say "$what ended at start" >&2
      return 1
    fi
    sleep 0.05
  done
  say "$what did not come up within 30 s" >&2
  return 1
}

if ! mkdir -p "$world" 2>/dev/null || ! chmod 700 "$world" || [[ ! -w "$world" ]]; then
  say "cannot use the run folder $world: it is not a writable folder" >&2
  exit 1
fi

# The cloud service: the account, uploads, clips and shares, and the web
# site's share and sign-in pages, on loopback.
if [[ -z "${TORVEXD_API_URL:-}" ]]; then
  [[ -x "$cloud_bin" ]] || { say "no local cloud service at $cloud_bin" >&2; exit 1; }
  # The port of the last run, so share links made then still open.
  port=0
  [[ -s "$world/cloud.last-port" ]] && port="$(cat "$world/cloud.last-port")"
  rm -f "$world/cloud.port"
  logged="$(stat -c %s "$world/cloud.log" 2>/dev/null || echo 0)"
  "$cloud_bin" --data "$world/cloud" --port-file "$world/cloud.port" --port "$port" \
    2>>"$world/cloud.log" &
  pids+=($!)
  if ! wait_for "the local cloud service" "$!" test -s "$world/cloud.port"; then
    tail -c +$((logged + 1)) "$world/cloud.log" | tail -n 5 >&2
    exit 1
  fi
  port="$(cat "$world/cloud.port")"
  echo "$port" >"$world/cloud.last-port"
  export TORVEXD_API_URL="http://127.0.0.1:$port"
  export TORVEXD_WEB_URL="${TORVEXD_WEB_URL:-$TORVEXD_API_URL}"
  cloud_line="local cloud service at $TORVEXD_API_URL (its state in $world/cloud)"
else
  cloud_line="cloud service at $TORVEXD_API_URL"
fi

# The credential store: the session bus's Secret Service, else a private one.
secrets_on_bus() {
  [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] || return 1
  timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListActivatableNames 2>/dev/null | grep -q '"org.freedesktop.secrets"' ||
    timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}
if secrets_on_bus; then
  keyring_line="the session's Secret Service"
else
  keyring="$world/keyring"
  mkdir -p "$keyring/home" "$keyring/data" "$keyring/runtime"
  chmod 700 "$keyring/runtime"
  # Made once and kept, so the keyring it unlocks (and the session in it)
  # survives the next run.
  if [[ ! -s "$world/keyring-password" ]]; then
    (umask 077 && head -c 24 /dev/urandom | base64 | tr -d '\n' >"$world/keyring-password")
  fi
  chmod 600 "$world/keyring-password"
  # A socket path is limited to 107 bytes: the bus's, and the keyring's
  # control socket under its runtime folder (which holds sockets only).
  socket="$world/bus"
  keyring_runtime="$keyring/runtime"
  if ((${#socket} > 100 || ${#keyring_runtime} + 24 > 100)); then
    short_dir="$(mktemp -d "${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/torvexd-bus.XXXXXX")"
    ((${#socket} <= 100)) || socket="$short_dir/bus"
    if ((${#keyring_runtime} + 24 > 100)); then
      keyring_runtime="$short_dir/keyring"
      mkdir -m 700 "$keyring_runtime"
    fi
  fi
  rm -f "$socket"
  bus="$(dbus-daemon --session --address="unix:path=$socket" --fork --print-address=1 \
    --print-pid=1 --nopidfile 2>/dev/null)" || { say "dbus-daemon did not start" >&2; exit 1; }
  bus_pid="$(sed -n 2p <<<"$bus")"
  export DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$bus")"
  keyring_env=(env HOME="$keyring/home" XDG_DATA_HOME="$keyring/data"
    XDG_RUNTIME_DIR="$keyring_runtime" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS")
  "${keyring_env[@]}" gnome-keyring-daemon --foreground --unlock --components=secrets \
    <"$world/keyring-password" >/dev/null 2>>"$world/keyring.log" &
  pids+=($!)
  # A call before the daemon owns the name would start a second, locked one.
  keyring_up() {
    timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true'
  }
  wait_for "gnome-keyring-daemon" "${pids[-1]}" keyring_up || exit 1
  keyring_line="private keyring in $keyring (bus $socket)"
fi

headless=0
case "${TORVEX_SHELL:-}" in
  headless) headless=1 ;;
  desktop) ;;
  *) [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] || headless=1 ;;
esac

cat <<INFO
torvex: simulated machine ${TORVEX_SIM_WORLD:-(built-in, no monitors)}
torvex: $cloud_line
torvex: credentials in the $keyring_line
torvex: bridge address and token in $bridge
torvex: logs in $data/app.torvexd.desktop/logs
torvex: clips in $data/Torvexd/clips
torvex: Ctrl+C stops the program
INFO

# In a session of its own: Ctrl+C in the terminal reaches only this script,
# which passes one signal on (a second one would end the program at once).
setsid "${program_env[@]}" "$desktop" "$@" &
program=$!
# Up once bridge.json names a running program: this one, or what it runs.
bridge_up() {
  local pid
  [[ -s "$bridge" ]] && pid="$(jq -r .pid "$bridge" 2>/dev/null)" &&
    [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null
}
if ((headless)); then
  if wait_for "the program" "$program" bridge_up; then
    bash "$root/scripts/open.sh" || true
    say "scripts/open.sh prints a fresh address (each is good for one page load within 60 s)"
  fi
fi
set +e
wait "$program"
rc=$?
program=""
exit "$rc"
