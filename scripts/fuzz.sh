#!/usr/bin/env bash
# fuzz.sh [seconds]: builds the fuzz targets with clang-19 and libFuzzer and
# replays their committed corpora; with a time given, fuzzes each that long.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build-fuzz"
seconds="${1:-0}"
cmake -S "$root/fuzz" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$out" --parallel "$(nproc)"
for target in "$out"/fuzz_*; do
  [[ -x "$target" ]] || continue
  name="$(basename "$target")"
  corpus="$root/fuzz/corpus/${name#fuzz_}"
  if [[ "$seconds" == 0 ]]; then
    "$target" -runs=0 "$corpus" 2>&1 | tail -1
  else
    mkdir -p "$out/corpus-$name"
    "$target" -max_total_time="$seconds" "$out/corpus-$name" "$corpus"
  fi
done
