#!/usr/bin/env bash
# Discord rich presence through the running program: presence_e2e.sh
# <scenario> <torvex_desktop> <source dir> <torvex-fake-discord-ipc>. The
# fake peer listens in the run's XDG_RUNTIME_DIR and logs every frame.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
fake="$4"
E2E_PREFIX=torvex-presence-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
FRAMES="$root/frames.jsonl"
FAKE_PID=""
extra_cleanup() {
  if [[ -n "$FAKE_PID" ]]; then kill "$FAKE_PID" 2>/dev/null || true; fi
}

# frames <dir> <op>: the bodies of the logged frames, one a line.
frames() { [[ -f "$FRAMES" ]] && jq -r --arg d "$1" --argjson o "$2" 'select(.dir == $d and .op == $o) | .body' "$FRAMES"; }
activities() { frames in 1 | jq -c '.args.activity'; }
published() { activities | grep -q '"details":"Clipping with Torvexd"'; }
cleared() { activities | grep -qx null && [[ -n "$(frames in 2)" ]]; }

case "$scenario" in
road)
  "$fake" --folder "$XDG_RUNTIME_DIR" --log "$FRAMES" >"$root/fake.out" 2>&1 &
  FAKE_PID=$!
  wait_seconds 5 "the fake did not listen" grep -q listening "$root/fake.out"
  start_app
  wait_seconds 6 "no activity published" published
  expect_eq "handshake" "$(frames in 0)" '{"v":1,"client_id":"000000000000000000"}'
  activity="$(activities | head -n1)"
  expect_eq "no state" "$(jq -c 'has("state"), has("timestamps")' <<<"$activity" | tr '\n' ' ')" "false false "
  expect_eq "product art" "$(jq -r .assets.large_image <<<"$activity")" torvexd-mark

  call load_app_config '{}'
  config="$(jq -c '.general.discordPresence = false' <<<"$BODY")"
  call save_app_config "{\"config\":$config}"
  expect_eq "settings saved" "$STATUS" 200
  wait_seconds 7 "off: no clear and close" cleared
  ;;
*)
  fail "unknown scenario $scenario"
  ;;
esac
