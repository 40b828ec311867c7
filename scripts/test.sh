#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: format check, a normal
# build with ctest, a sanitizer build with ctest, the benchmarks' build, the
# fuzz corpora replay and the ThreadSanitizer run of the session tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

summary=()
stage() {
  local name="$1"; shift
  local start=$SECONDS
  echo "=== $name"
  "$@"
  summary+=("$(printf '%-15s %5d s%s' "$name" $((SECONDS - start)) "${stage_extra:-}")")
  stage_extra=""
  echo "=== $name took $((SECONDS - start)) s"
}
# The stage times once more at the end, also when a stage failed.
print_summary() {
  local rc=$?
  echo "=== stages"
  printf '%s\n' "${summary[@]}"
  ((rc == 0)) || echo "(stopped by a failure after the stages above)"
}
trap print_summary EXIT

# cached <build-dir> <command...>: runs a command that builds in that folder,
# then prints the compile cache's hit rate of its compiles, read from the
# stats log the folder's compile commands write.
cached() {
  local dir="$1"; shift
  rm -f "$dir/ccache-stats.log"
  "$@"
  stage_extra="$(cache_hit_rate "$dir/ccache-stats.log")"
  echo "${stage_extra#  }"
}
cache_hit_rate() {
  [[ -f "$1" ]] || { echo "  compile cache: not used"; return; }
  awk '/^(direct|preprocessed)_cache_hit$/ { hit++ } /^cache_miss$/ { miss++ }
    END { n = hit + miss; printf "  compile cache: %d of %d hits (%.0f %%)\n", hit, n, n ? 100 * hit / n : 0 }' "$1"
}

format_check() {
  mapfile -t files < <(cd "$root" && git ls-files '*.cpp' '*.h' | grep -v '^ui/')
  ((${#files[@]} == 0)) || (cd "$root" && clang-format-19 --dry-run --Werror "${files[@]}")
}

# A test that fails is run once more before it counts: the end-to-end checks
# time real processes, and a loaded machine can miss a bound once.
ctest_args=(--output-on-failure --timeout 300 --repeat until-pass:2)

# The live checks (label "live") record a simulated monitor on the real
# clock and run one at a time. On two or three cores they run after the
# rest, alone. With four or more they run in a lane of their own beside the
# rest, which runs niced, so the machine stays busy and cannot starve their
# frames; a browser run by root raises its own threads' priority (to nice
# -8), so as root the live lane runs above that. Their output follows the
# rest's.
live_nice=0
if (($(id -u) == 0)); then live_nice=-10; fi
run_ctest() {
  local dir="$1"
  shift
  local live_log="$dir/live-tests.log" live rc=0 live_rc=0
  if ((jobs < 4)); then
    (cd "$dir" && ctest "${ctest_args[@]}" --parallel "$jobs" -LE '^live$' "$@") || rc=$?
    echo "=== live checks"
    (cd "$dir" && ctest "${ctest_args[@]}" -L '^live$' "$@") || live_rc=$?
    return $((rc || live_rc))
  fi
  (cd "$dir" && nice -n "$live_nice" ctest "${ctest_args[@]}" -L '^live$' "$@") >"$live_log" 2>&1 &
  live=$!
  (cd "$dir" && nice -n 10 ctest "${ctest_args[@]}" --parallel "$jobs" -LE '^live$' "$@") || rc=$?
  wait "$live" || live_rc=$?
  echo "=== live checks"
  cat "$live_log"
  ((rc == 0 && live_rc == 0))
}

# beside_start <name> <build-dir> <command...>: starts a build stage in the
# background, niced (its disk use too) and on half the cores, its output
# kept in a log.
# beside_end <name> <build-dir> <beside>: waits for it, then reports it as
# its own stage. With four cores or more a test stage leaves cores idle
# while its tests wait on programs and browsers, so the next build runs
# beside it; on two cores the tests alone keep the machine busy, and the
# stages take turns.
beside=$((jobs >= 4))
beside_start() {
  local name="$1" dir="$2"
  shift 2
  mkdir -p "$dir"
  rm -f "$dir/ccache-stats.log" "$dir/$name.took"
  (
    start=$SECONDS
    rc=0
    TORVEX_JOBS=$((jobs / 2)) nice -n 19 ionice -c 3 "$@" >"$dir/$name.log" 2>&1 || rc=$?
    echo "$rc $((SECONDS - start))" >"$dir/$name.took"
  ) &
  beside_pid=$!
}
beside_end() {
  local name="$1" dir="$2" rc took
  echo "=== $name (beside $3)"
  wait "$beside_pid" || true
  cat "$dir/$name.log"
  read -r rc took <"$dir/$name.took"
  stage_extra="$(cache_hit_rate "$dir/ccache-stats.log")"
  echo "${stage_extra#  }"
  summary+=("$(printf '%-15s %5d s%s (beside %s)' "$name" "$took" "$stage_extra" "$3")")
  stage_extra=""
  echo "=== $name took $took s beside $3"
  ((rc == 0)) || exit "$rc"
}

stage setup bash "$root/scripts/setup.sh"
stage format format_check
stage build cached "$root/build" bash "$root/scripts/build.sh" "$root/build" RelWithDebInfo \
  -DTORVEX_DEBUG_INFO=lines
sanitize_build=(bash "$root/scripts/build.sh" "$root/build-asan" Debug
  -DTORVEX_SANITIZE=ON -DTORVEX_BUILD_BENCH=OFF -DTORVEX_DEBUG_INFO=lines)
if ((beside)); then
  beside_start build-sanitize "$root/build-asan" "${sanitize_build[@]}"
  stage test run_ctest "$root/build"
  beside_end build-sanitize "$root/build-asan" test
else
  stage test run_ctest "$root/build"
  stage build-sanitize cached "$root/build-asan" "${sanitize_build[@]}"
fi
# The interface's unit tests and type check use no native build: the first
# ctest run covers them, so the instrumented one leaves them out.
run_ctest_sanitized() {
  # Timed checks give an instrumented program twice the time.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TORVEX_TEST_TIME_SCALE=2 run_ctest "$root/build-asan" -E '^ui\.(vitest|svelte-check)$'
}
if ((beside)); then
  TORVEX_TSAN_BUILD_ONLY=1 beside_start tsan-build "$root/build-tsan" bash "$root/scripts/tsan.sh"
  stage test-sanitize run_ctest_sanitized
  beside_end tsan-build "$root/build-tsan" test-sanitize
else
  stage test-sanitize run_ctest_sanitized
fi
stage fuzz cached "$root/build-fuzz" bash "$root/scripts/fuzz.sh"
stage tsan cached "$root/build-tsan" bash "$root/scripts/tsan.sh"
