#!/usr/bin/env bash
# bench.sh [name...]: builds in Release and runs the named benchmarks (all
# when none is named), printing one "bench" line per result. A name with a
# bench/<name>.mjs is a Node script (the interface's own code).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" "$root/build-release" Release -DTORVEX_BUILD_TESTS=OFF >/dev/null
names=("$@")
if ((${#names[@]} == 0)); then
  for b in "$root"/build-release/bench/*_bench; do names+=("$(basename "${b%_bench}")"); done
  for s in "$root"/bench/*.mjs; do names+=("$(basename "${s%.mjs}")"); done
fi
for n in "${names[@]}"; do
  if [[ -f "$root/bench/$n.mjs" ]]; then
    node "$root/bench/$n.mjs"
  else
    "$root/build-release/bench/${n}_bench"
  fi
done
