#!/usr/bin/env bash
# Sets up the machine, builds the program (not the tests) and starts it on a
# simulated desktop: scripts/worlds/desktop.json unless TORVEX_SIM_WORLD is
# set (set but empty: the built-in world without monitors). TORVEX_RUN_BINARY
# names an already built torvex_desktop to start instead, with no setup or
# build (the end-to-end check starts its own build this way).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
desktop="${TORVEX_RUN_BINARY:-}"
if [[ -z "$desktop" ]]; then
  bash "$root/scripts/setup.sh"
  TORVEX_BUILD_TARGETS=torvex_desktop bash "$root/scripts/build.sh" "$root/build" RelWithDebInfo
  desktop="$root/build/app/torvex_desktop"
fi
export TORVEX_SIM_WORLD="${TORVEX_SIM_WORLD-$root/scripts/worlds/desktop.json}"

# The program ignores a relative XDG_DATA_HOME, and so does this.
data="${XDG_DATA_HOME:-}"
[[ "$data" == /* ]] || data="$HOME/.local/share"
cat <<INFO
torvex: simulated machine ${TORVEX_SIM_WORLD:-(built-in, no monitors)}
torvex: bridge address and token in $data/app.torvexd.desktop/bridge.json
torvex: logs in $data/app.torvexd.desktop/logs
torvex: clips in $data/Torvexd/clips
torvex: Ctrl+C stops the program
INFO
exec "$desktop" "$@"
