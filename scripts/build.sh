#!/usr/bin/env bash
# build.sh <build-dir> <build-type> [extra cmake args...]
# TORVEX_BUILD_TARGETS (space-separated) builds only those targets;
# TORVEX_JOBS sets the parallelism (default: the number of cores).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"
type="${2:-RelWithDebInfo}"
shift $(( $# >= 2 ? 2 : $# ))
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
read -ra targets <<<"${TORVEX_BUILD_TARGETS:-}"
cmake --build "$dir" --parallel "${TORVEX_JOBS:-$(nproc)}" ${targets[@]:+--target "${targets[@]}"}
