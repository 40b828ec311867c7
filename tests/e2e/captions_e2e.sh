#!/usr/bin/env bash
# Caption jobs, the speech model download and transcription through the
# running program: captions_e2e.sh <scenario> <torvex_desktop> <source dir>
# [<fake file host> <recogniser stand-in>]. Drives the program over its
# bridge with curl.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
fake_files="${4:-}"
stub_lib="${5:-}"
E2E_PREFIX=torvex-captions-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
UUID7='^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'

begin_job() {  # sets JOB
  call begin_caption_job '{}'
  expect_eq "begin status ($BODY)" "$STATUS" 200
  JOB="$(jq -r . <<<"$BODY")"
  [[ "$JOB" =~ $UUID7 ]] || fail "job id is no UUID v7: $BODY"
}

case "$scenario" in
jobs)
  start_app
  begin_job
  first="$JOB"
  call begin_caption_job '{}'
  expect_eq "second begin" "$STATUS $BODY" "400 a caption job is already active"
  call cancel_caption_job '{"jobId":"x"}'
  expect_eq "cancel with a wrong id" "$STATUS $BODY" "400 caption job id does not match the active run"
  call cancel_caption_job "$(jq -cn --arg id "$first" '{jobId:$id}')"
  expect_eq "cancel with the right id" "$STATUS $BODY" "200 null"
  begin_job
  [[ "$JOB" != "$first" ]] || fail "the new job has the old id"

  # A page that loads anew cannot know the old page's job: its ui_ready
  # cancels it. The first ui_ready (the first page) leaves the job alone.
  call ui_ready '{}'
  call begin_caption_job '{}'
  expect_eq "begin after the first ui_ready" "$STATUS $BODY" "400 a caption job is already active"
  call ui_ready '{}'
  expect_eq "second ui_ready" "$STATUS $BODY" "200 null"
  begin_job
  log_line "cancelled the caption job of an unloaded page" >/dev/null ||
    fail "no log line for the cancelled job"
  ;;
*)
  fail "unknown scenario $scenario"
  ;;
esac
echo "ok"
