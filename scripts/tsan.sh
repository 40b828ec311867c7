#!/usr/bin/env bash
# tsan.sh [build-dir]: builds the segment ring, rotation and recording
# session tests with ThreadSanitizer (Debug at -O1, default build-tsan)
# and runs them; the first race reported fails the run. TORVEX_JOBS sets the
# build and test parallelism (default: the number of cores).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build-tsan}"
jobs="${TORVEX_JOBS:-$(nproc)}"
# wgc_direct holds the ring, the segment files and rotation, the frame
# handler, housekeeping, the clip save from the ring and the session start
# and stop; the recorder's state machine drives a session from the
# commands' side. The duplication and privacy-guard suites are left out:
# instrumented, their full-size frame copies take minutes each.
targets=(test_app_adapters_recording_wgc_direct test_app_adapters_recording)
suites='SegmentRing|SegmentRingStateTest|SegmentFilesTest|SegmentTickRule|Housekeeping|HandlerTest'
suites+='|SessionStart|SessionEncoderTest|ClipSaveTest|ClipSaveFault'
tests="^app_adapters_recording_wgc_direct\\.($suites)$|^app_adapters_recording\\."

# No web interface and no browser suites: none of these tests loads a page.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVEX_TSAN=ON -DTORVEX_DEBUG_INFO=lines -DTORVEX_TEST_CODE_LEVEL=g \
  -DTORVEX_BUILD_BENCH=OFF -DTORVEX_EMBED_UI=OFF -DTORVEX_UI_BROWSER_TESTS=OFF \
  -DTORVEX_UI_BROWSER_SHELL_TESTS=OFF >/dev/null
cmake --build "$dir" --parallel "$jobs" --target "${targets[@]}"
# TORVEX_TSAN_BUILD_ONLY=1: only the build (scripts/test.sh runs it beside
# another stage).
[[ "${TORVEX_TSAN_BUILD_ONLY:-}" != 1 ]] || exit 0

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
(cd "$dir" && ctest --output-on-failure --parallel "$jobs" --timeout 600 -R "$tests")
