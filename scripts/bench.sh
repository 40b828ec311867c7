#!/usr/bin/env bash
# bench.sh [name...]: builds in Release and runs the named benchmarks (all
# when none is named), printing one "bench" line per result.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" "$root/build-release" Release -DTORVEX_BUILD_TESTS=OFF >/dev/null
names=("$@")
if ((${#names[@]} == 0)); then
  for b in "$root"/build-release/bench/*_bench; do names+=("$(basename "${b%_bench}")"); done
fi
for n in "${names[@]}"; do
  "$root/build-release/bench/${n}_bench"
done
