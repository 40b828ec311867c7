#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: format check, a normal
# build with ctest, a sanitizer build with ctest, the benchmarks' build, the
# fuzz corpora replay and the ThreadSanitizer run of the session tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

summary=()
declare -A beside_pids=()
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
  # A failed stage ends what still runs beside it.
  local pid
  for pid in "${beside_pids[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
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
# clock: they run after the rest, as their own stage and few at a time
# (below), so no other test or build can starve their frames.
#
# Tests at once: on eight cores or more, half as many tests as cores. The
# tests start programs and browsers, and on a virtual machine page faults,
# process starts and the TLB flushes of many threads cost far more CPU when
# every core is busy. On eight cores the normal pass took 321 s with four at
# once (1,806 CPU-seconds), 342 s with six (2,425) and 361-380 s with eight;
# the instrumented pass 446 s with four and 537 s with eight.
test_jobs=$((jobs >= 8 ? jobs / 2 : jobs))
# in_temp <command...>: runs a test pass with TMPDIR (and gtest's
# TEST_TMPDIR) in a folder of its own, removed afterwards, so what a browser,
# an audio client or a program a test started leaves behind never stays in
# the machine's /tmp. The tests clean up after themselves too.
in_temp() {
  local temp rc=0
  temp="$(mktemp -d "${TMPDIR:-/tmp}/tvx-XXXXXX")"
  TMPDIR="$temp" TEST_TMPDIR="$temp" "$@" || rc=$?
  rm -rf "$temp" 2>/dev/null || { sleep 1; rm -rf "$temp" || true; }
  return "$rc"
}
run_ctest() {
  local dir="$1"
  shift
  (cd "$dir" && in_temp ctest "${ctest_args[@]}" --parallel "$test_jobs" -LE '^live$' "$@")
}
# With live_halves=2 a build's live checks run as two ctest runs at once,
# of the odd- and the even-numbered tests, each run one at a time.
run_live() {
  local dir="$1" rc=0 other
  shift
  if ((live_halves == 1)); then
    (cd "$dir" && in_temp ctest "${ctest_args[@]}" -L '^live$' "$@")
    return
  fi
  (cd "$dir" && in_temp ctest "${ctest_args[@]}" -L '^live$' -I 1,,2 "$@" >"$dir/live-odd.log" 2>&1) &
  other=$!
  (cd "$dir" && in_temp ctest "${ctest_args[@]}" -L '^live$' -I 2,,2 "$@") || rc=$?
  wait "$other" || rc=$?
  cat "$dir/live-odd.log"
  return "$rc"
}

# beside_start <name> <dir> <command...>: starts a stage in the background,
# its output kept in a log in that folder.
# beside_end <name> <dir> <beside>: waits for it, then reports it as its own
# stage. With four cores or more a test stage leaves cores idle while its
# tests wait on programs and browsers, so the next build runs beside it,
# niced (its disk use too) and on half the cores, and ends before the live
# checks start (on eight cores the sanitizer build waits instead, below); on
# two cores the tests alone keep the machine busy, and the stages take turns.
beside=$((jobs >= 4))
beside_start() {
  local name="$1" dir="$2"
  shift 2
  mkdir -p "$dir"
  rm -f "$dir/ccache-stats.log" "$dir/$name.took"
  # A process group of its own, so a failure elsewhere can end all of it.
  set -m
  (
    start=$SECONDS
    rc=0
    "$@" >"$dir/$name.log" 2>&1 || rc=$?
    echo "$rc $((SECONDS - start))" >"$dir/$name.took"
  ) &
  beside_pids[$name]=$!
  set +m
}
niced() {
  TORVEX_JOBS=$((jobs / 2)) nice -n 19 ionice -c 3 "$@"
}
beside_end() {
  local name="$1" dir="$2" rc took
  echo "=== $name (beside $3)"
  wait "${beside_pids[$name]}" || true
  unset "beside_pids[$name]"
  cat "$dir/$name.log"
  read -r rc took <"$dir/$name.took"
  # A stage that compiled something reports the compile cache.
  if [[ -f "$dir/ccache-stats.log" ]]; then
    stage_extra="$(cache_hit_rate "$dir/ccache-stats.log")"
    echo "${stage_extra#  }"
  fi
  summary+=("$(printf '%-15s %5d s%s (beside %s)' "$name" "$took" "${stage_extra:-}" "$3")")
  stage_extra=""
  echo "=== $name took $took s beside $3"
  ((rc == 0)) || exit "$rc"
}
# A live check keeps about one core busy and waits on the real clock the
# rest of the time. With eight cores or more the two builds' live checks run
# at once, two of each build at a time, which leaves four cores for their
# frames (on eight cores: 160 s against 244 s one of each at a time).
live_together=$((jobs >= 8))
live_halves=$((live_together ? 2 : 1))

stage setup bash "$root/scripts/setup.sh"
stage format format_check
# The tests' own code compiles at -O1 here and at -Og in the sanitizer
# builds; the product code keeps the build's level.
stage build cached "$root/build" bash "$root/scripts/build.sh" "$root/build" RelWithDebInfo \
  -DTORVEX_DEBUG_INFO=lines -DTORVEX_TEST_CODE_LEVEL=1
sanitize_build=(bash "$root/scripts/build.sh" "$root/build-asan" Debug
  -DTORVEX_SANITIZE=ON -DTORVEX_BUILD_BENCH=OFF -DTORVEX_DEBUG_INFO=lines -DTORVEX_TEST_CODE_LEVEL=g)
# On eight cores the pass at half the cores and the build beside it slowed
# each other more than they gained (424 s for the pass beside the build
# against 321 s alone, and the build 70 s alone): there they take turns.
if ((live_together)); then
  stage test run_ctest "$root/build"
  stage build-sanitize cached "$root/build-asan" "${sanitize_build[@]}"
elif ((beside)); then
  beside_start build-sanitize "$root/build-asan" niced "${sanitize_build[@]}"
  stage test run_ctest "$root/build"
  beside_end build-sanitize "$root/build-asan" test
  stage test-live run_live "$root/build"
else
  stage test run_ctest "$root/build"
  stage test-live run_live "$root/build"
  stage build-sanitize cached "$root/build-asan" "${sanitize_build[@]}"
fi
# The interface's unit tests and type check use no native build: the first
# ctest run covers them, so the instrumented one leaves them out. Timed
# checks give an instrumented program twice the time.
sanitized() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TORVEX_TEST_TIME_SCALE=2 "$@" "$root/build-asan" -E '^ui\.(vitest\..*|svelte-check)$'
}
# ctest starts the longest tests first when it has timed them: the
# sanitizer build's first run borrows the first pass's times, or a slow suite
# of a few tests starts late and ends alone.
seed_test_times() {
  local from="$root/build/Testing/Temporary/CTestCostData.txt" to="$1/Testing/Temporary"
  [[ -f "$from" && ! -f "$to/CTestCostData.txt" ]] || return 0
  mkdir -p "$to" && cp "$from" "$to/"
}
seed_test_times "$root/build-asan"
if ((beside)); then
  TORVEX_TSAN_BUILD_ONLY=1 beside_start tsan-build "$root/build-tsan" niced bash "$root/scripts/tsan.sh"
  stage test-sanitize sanitized run_ctest
  beside_end tsan-build "$root/build-tsan" test-sanitize
else
  stage test-sanitize sanitized run_ctest
fi
if ((live_together)); then
  # The ThreadSanitizer run (built beside the second test pass) times no
  # real process: niced, it fills cores the live checks leave idle.
  beside_start test-live "$root/build" run_live "$root/build"
  beside_start tsan "$root/build-tsan" niced bash "$root/scripts/tsan.sh"
  stage test-san-live sanitized run_live
  beside_end test-live "$root/build" test-san-live
  beside_end tsan "$root/build-tsan" test-san-live
  stage fuzz cached "$root/build-fuzz" bash "$root/scripts/fuzz.sh"
else
  stage test-san-live sanitized run_live
  stage fuzz cached "$root/build-fuzz" bash "$root/scripts/fuzz.sh"
  stage tsan cached "$root/build-tsan" bash "$root/scripts/tsan.sh"
fi
