# shellcheck shell=bash
# Shared by the end-to-end scripts that drive the program over its bridge:
# source it with $desktop set (and E2E_PREFIX for the temporary folder). It
# makes a temporary home, and gives start_app, stop_app, call, service, log_line,
# insert_row and the fail/expect helpers; the home goes at exit.
root="$(mktemp -d "${TMPDIR:-/tmp}/${E2E_PREFIX:-torvex-e2e}-XXXXXX")"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
export XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" TORVEX_SHELL=headless
unset APPDATA LOCALAPPDATA TORVEX_BRIDGE_PORT TORVEX_SIM_ELEVATED TORVEX_SIM_GRAPHICS_CAPTURE
# Never the caller's session bus or the real cloud service: a bus address
# nothing listens on (the credential store fails at once) and a closed port.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/no-bus" TORVEXD_API_URL="http://127.0.0.1:9"
export TORVEX_STEAM_STORE_ORIGIN="http://127.0.0.1:9" TORVEX_DISCORD_API_ORIGIN="http://127.0.0.1:9"
export TORVEX_DISCORD_CDN_ORIGIN="http://127.0.0.1:9"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
APP="$XDG_CONFIG_HOME/app.torvexd.desktop"
DB="$APP/library.db"
BRIDGE="$XDG_DATA_HOME/app.torvexd.desktop/bridge.json"
LOGS="$XDG_DATA_HOME/app.torvexd.desktop/logs"
THUMBS="$XDG_DATA_HOME/Torvexd/clips/thumbs"
PID=""

# end_program <pid>: SIGTERM, then a bounded wait for the exit. A program
# that is still there after 30 s (times the test time scale) is killed and
# the wait fails, so a hang at exit fails the check instead of holding it.
end_program() {
  local pid="$1" limit=$((30 * ${TORVEX_TEST_TIME_SCALE:-1})) start="${EPOCHREALTIME/./}"
  kill -TERM "$pid" 2>/dev/null || return 0
  while [[ -e "/proc/$pid/stat" && "$(sed -E 's/.*\) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)" != Z ]]; do
    if (( ${EPOCHREALTIME/./} - start > limit * 1000000 )); then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      echo "FAILED: the program did not exit within $limit s of SIGTERM" >&2
      tail -n 40 "$root/out.txt" >&2 2>/dev/null || true
      return 1
    fi
    sleep 0.05
  done
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  if declare -F extra_cleanup >/dev/null; then extra_cleanup; fi
  if [[ -n "$PID" ]] && ! end_program "$PID"; then rc=1; fi
  # A failure shows what the program said last (a sanitizer report too).
  if ((rc != 0)) && [[ -s "$root/out.txt" ]]; then tail -n 60 "$root/out.txt" >&2; fi
  rm -rf "$root"
  exit "$rc"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  if [[ -d "$LOGS" ]]; then cat "$LOGS"/* >&2 || true; fi
  exit 1
}

expect_eq() {  # what, got, want
  [[ "$2" == "$3" ]] || fail "$1: got [$2], want [$3]"
}

# start_app [program arguments...]: with KEEP_BRIDGE_FILE set, a stale
# bridge.json stays for the program to replace.
start_app() {
  [[ -n "${KEEP_BRIDGE_FILE:-}" ]] || rm -f "$BRIDGE"
  "$desktop" "$@" >"$root/out.txt" 2>&1 &
  PID=$!
  for _ in $(seq 1 200); do
    if [[ -s "$BRIDGE" ]] && [[ "$(jq -r .pid "$BRIDGE" 2>/dev/null)" == "$PID" ]]; then
      URL="$(jq -r .url "$BRIDGE")"
      TOKEN="$(jq -r .token "$BRIDGE")"
      PORT="$(jq -r .url "$BRIDGE" | sed -E 's|.*:([0-9]+)/$|\1|')"
      return 0
    fi
    kill -0 "$PID" 2>/dev/null || fail "program ended at start: $(cat "$root/out.txt")"
    sleep 0.05
  done
  fail "no bridge.json"
}

# From here on the program starts with SIGXFSZ ignored, so a file-size limit
# set on it (prlimit) makes its writes fail with EFBIG instead of killing it.
ignore_xfsz() {
  cat >"$root/limited.sh" <<EOF
#!/usr/bin/env bash
trap '' XFSZ
exec "$desktop" "\$@"
EOF
  chmod +x "$root/limited.sh"
  desktop="$root/limited.sh"
}

stop_app() {
  local pid="$PID"
  PID=""
  end_program "$pid" || fail "the program hung at exit"
}

# call <command> <json args>: sets STATUS and BODY.
call() { bridge_post "ipc/$1" "$2"; }

# service <name> [json args]: a shell service; sets STATUS and BODY.
service() {
  local args='{}'
  if [[ $# -gt 1 ]]; then args="$2"; fi
  bridge_post "service/$1" "$args"
}

bridge_post() {  # path, json body
  local out limit=$((60 * ${TORVEX_TEST_TIME_SCALE:-1}))
  # Bounded: a command that never answers fails the check by name. Any
  # other curl failure ends the script as before (or not, in a condition).
  out="$(curl -s --max-time "$limit" -w '\n%{http_code}' -X POST -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/json' -d "$2" "${URL}$1")" || {
    local rc=$?
    ((rc != 28)) || fail "no answer to $1 within $limit s"
    false
  }
  STATUS="${out##*$'\n'}"
  BODY="${out%$'\n'*}"
}

# log_line <message>: the first log line with the message, waiting for the
# log writer to reach it.
log_line() {
  for _ in $(seq 1 100); do
    local line
    line="$(grep -h -- "$1" "$LOGS"/* 2>/dev/null | head -n1 || true)"
    if [[ -n "$line" ]]; then
      echo "$line"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

COLUMNS_24="id, title, source_name, duration_seconds, size_bytes, width, height, fps, codec, container, created_at, updated_at, starred, tags, local_path, cloud_state, remote_clip_id, remote_key, share_url, share_expires_at, view_count, thumb_path, thumb_url, audio_track_labels"

# insert_row <id> [column=value SQL overrides...]
insert_row() {
  local id="$1"
  shift
  declare -A v=(
    [title]="'Title'" [source_name]="'Game'" [duration_seconds]=30 [size_bytes]=1000 [width]=1920
    [height]=1080 [fps]=60 [codec]="'h264'" [container]="'mp4'"
    [created_at]="'2026-05-27T16:16:36.7593333Z'" [updated_at]="'2026-05-27T16:16:40Z'"
    [starred]=0 [tags]="'[]'" [local_path]=NULL [cloud_state]="'none'" [remote_clip_id]=NULL
    [remote_key]=NULL [share_url]=NULL [share_expires_at]=NULL [view_count]=0 [thumb_path]=NULL
    [thumb_url]=NULL [audio_track_labels]=NULL)
  for kv in "$@"; do v[${kv%%=*}]="${kv#*=}"; done
  local values="'$id'"
  for c in title source_name duration_seconds size_bytes width height fps codec container \
    created_at updated_at starred tags local_path cloud_state remote_clip_id remote_key share_url \
    share_expires_at view_count thumb_path thumb_url audio_track_labels; do
    values+=", ${v[$c]}"
  done
  sqlite3 "$DB" "INSERT INTO clips ($COLUMNS_24) VALUES ($values)"
}

no_warning() {
  ! grep -h "WARN" "$LOGS"/* | grep -q -- "$1" || fail "unexpected warning: $1"
}

# wait_seconds <seconds> <what> <command...>: polls the command every 50 ms;
# fails with <what> when it never succeeds.
wait_seconds() {
  local seconds="$1" what="$2"
  shift 2
  for _ in $(seq 1 $((seconds * 20))); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "$what"
}
