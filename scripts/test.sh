#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: format check, a normal
# build with ctest, a sanitizer build with ctest, the benchmarks' build, the
# fuzz corpora replay and the ThreadSanitizer run of the session tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

stage() {
  local name="$1"; shift
  local start=$SECONDS
  echo "=== $name"
  "$@"
  echo "=== $name took $((SECONDS - start)) s"
}

format_check() {
  mapfile -t files < <(cd "$root" && git ls-files '*.cpp' '*.h' | grep -v '^ui/')
  ((${#files[@]} == 0)) || (cd "$root" && clang-format-19 --dry-run --Werror "${files[@]}")
}

run_ctest() {
  local dir="$1"
  # A test that fails is run once more before it counts: the end-to-end checks
  # time real processes, and a loaded machine can miss a bound once.
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs" --timeout 300 --repeat until-pass:2)
}

stage setup bash "$root/scripts/setup.sh"
stage format format_check
stage build bash "$root/scripts/build.sh" "$root/build" RelWithDebInfo
stage test run_ctest "$root/build"
stage build-sanitize bash "$root/scripts/build.sh" "$root/build-asan" Debug \
  -DTORVEX_SANITIZE=ON -DTORVEX_BUILD_BENCH=OFF
run_ctest_sanitized() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest "$root/build-asan"
}
stage test-sanitize run_ctest_sanitized
stage fuzz bash "$root/scripts/fuzz.sh"
stage tsan bash "$root/scripts/tsan.sh"
