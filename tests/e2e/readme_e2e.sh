#!/usr/bin/env bash
# The README's terminal walk-through as a new user follows it: readme_e2e.sh
# walkthrough <torvex_desktop>. Takes the two command blocks of its "Commands
# from a terminal" section as written, starts the first (scripts/run.sh, on
# this build's program and the shipped world) in a temporary home, runs the
# second as pasted into another terminal, and checks the clip it saved with
# ffprobe and the listing.
set -euo pipefail

[[ "${1:-}" == walkthrough ]] || {
  echo "unknown scenario ${1:-}" >&2
  exit 1
}
desktop="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
E2E_PREFIX=torvex-readme-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$here/../../app/src/commands/library/tests/e2e_common.sh"
# The world is the one run.sh picks, not one of the caller's.
unset TORVEX_SIM_WORLD TORVEX_RUN_BINARY

# block <n>: the n-th fenced block of the README's "Commands from a terminal"
# section.
block() {
  awk -v want="$1" '
    /^## / { inside = ($0 ~ /^## Commands from a terminal/) }
    inside && /^```/ { if (open) { open = 0; n++ } else open = 1; next }
    inside && open && n + 1 == want { print }
  ' "$repo/README.md"
}
first="$(block 1)"
second="$(block 2)"
[[ -n "$first" && -n "$second" ]] || fail "no walk-through in the README"
grep -q 'scripts/run.sh' <<<"$first" || fail "the first block does not start run.sh: $first"

# First terminal: from the checkout, on the program this build made.
(cd "$repo" && TORVEX_RUN_BINARY="$desktop" exec bash -c "$first") >"$root/run.txt" 2>&1 &
PID=$!
for _ in $(seq 1 400); do
  [[ -s "$BRIDGE" ]] && break
  kill -0 "$PID" 2>/dev/null || fail "run.sh ended at start: $(cat "$root/run.txt")"
  sleep 0.05
done
[[ -s "$BRIDGE" ]] || fail "no bridge.json: $(cat "$root/run.txt")"
# The program itself, whatever shells run.sh left in between.
PID="$(jq -r .pid "$BRIDGE")"
kill -0 "$PID" || fail "bridge.json names no running program"
for place in "bridge address and token in $BRIDGE" "logs in $LOGS" \
  "clips in $XDG_DATA_HOME/Torvexd/clips" "simulated machine $repo/scripts/worlds/desktop.json" \
  "Ctrl+C stops the program"; do
  grep -qF -- "$place" "$root/run.txt" || fail "run.sh does not say: $place ($(cat "$root/run.txt"))"
done

# Second terminal: the block as pasted, stopping at the first failing command.
(cd "$HOME" && timeout 120 bash -e <<<"$second") >"$root/walk.txt" 2>"$root/walk.err" ||
  fail "the walk-through failed: $(cat "$root/walk.txt" "$root/walk.err")"
mapfile -t answers < <(jq -c . "$root/walk.txt")
((${#answers[@]} == 4)) || fail "want four answers, got: $(cat "$root/walk.txt")"
sources="${answers[0]}" status="${answers[1]}" saved="${answers[2]}" listed="${answers[3]}"

# The shipped world: its monitor and both windows can be recorded.
expect_eq "sources" "$(jq -c '[(.[] | select(.id == "wgc://monitor/1") | .kind),
  (.[] | select(.name == "Skyforge Rally" or .name == "todo.txt - Text Editor") | .name)]' \
  <<<"$sources")" '["monitor","Skyforge Rally","todo.txt - Text Editor"]'

# The program records the game by itself.
game="$(jq -r '.[] | select(.name == "Skyforge Rally") | .id' <<<"$sources")"
expect_eq "recorded source" "$(jq -r .source_id <<<"$status")" "$game"

id="$(jq -r .id <<<"$saved")"
path="$(jq -r .local_path <<<"$saved")"
expect_eq "clip path" "$path" "$XDG_DATA_HOME/Torvexd/clips/$id.mp4"
expect_eq "listed" "$(jq -c --arg id "$id" '[.[] | select(.id == $id) | .local_path]' \
  <<<"$listed")" "[\"$path\"]"

streams="$(ffprobe -v error -show_entries stream=codec_name,width,height,duration -of json "$path")"
expect_eq "streams" "$(jq -c '[.streams[] | [.codec_name, .width]]' <<<"$streams")" \
  '[["h264",1920],["aac",null]]'
asked="$(sed -n "s/.*save_clip '\(.*\)'.*/\1/p" <<<"$second" | jq .clipSeconds)"
jq -e --argjson s "$asked" '.streams[0].duration | tonumber | . - $s | fabs <= 0.05' \
  <<<"$streams" >/dev/null || fail "video lasts $(jq .streams[0].duration <<<"$streams"), asked $asked"

# Ctrl+C stops it, taking its bridge.json along.
kill -INT "$PID"
for _ in $(seq 1 200); do
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$PID" 2>/dev/null && fail "the program outlived Ctrl+C"
PID=""
[[ ! -e "$BRIDGE" ]] || fail "bridge.json outlived the program"
echo "ok: walkthrough"
