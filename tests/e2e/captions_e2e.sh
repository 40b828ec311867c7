#!/usr/bin/env bash
# Caption jobs, the speech model download and transcription through the
# running program: captions_e2e.sh <scenario> <torvex_desktop> <source dir>
# [<fake file host> <recogniser stand-in> <diarizer stand-in>]. Drives the
# program over its bridge with curl.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
fake_files="${4:-}"
stub_lib="${5:-}"
sherpa_lib="${6:-}"
E2E_PREFIX=torvex-captions-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
vm_hwm_kib() { awk '/^VmHWM/ { print $2 }' "/proc/$PID/status"; }
UUID7='^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'


# The model host, the 45,000,000-byte model made from a seed, the manifest.
FILES="$root/files"
REV="0123456789abcdef0123456789abcdef01234567"
SERVED="$FILES/acct/whisper.cpp/resolve/$REV/ggml-base.en-q5_1.bin"
MODEL_DIR="$XDG_CONFIG_HOME/app.torvexd.desktop/whisper"
MODEL="$MODEL_DIR/ggml-base.en-q5_1.bin"
PART="$MODEL_DIR/ggml-base.en-q5_1.part"
EVENTS="$root/events.txt"
LISTENER=""
FAKE=""
extra_cleanup() {
  if [[ -n "$LISTENER" ]]; then kill "$LISTENER" 2>/dev/null || true; fi
  if [[ -n "$FAKE" ]]; then kill "$FAKE" 2>/dev/null || true; fi
}

# seeded_file <path> <size> <key, 32 hex digits>: bytes made from a seed.
seeded_file() {
  mkdir -p "$(dirname "$1")"
  # openssl ends on the closed pipe: that is how the stream stops.
  { openssl enc -aes-128-ctr -nosalt -K "$3" -iv 0 </dev/zero 2>/dev/null || true; } |
    head -c "$2" >"$1"
}

serve_files() {
  TORVEX_FAKE_FILES_ROOT="$FILES" "$fake_files" --port-file "$root/files.port" &
  FAKE=$!
  wait_seconds 10 "the model host did not start" test -s "$root/files.port"
  FILES_URL="http://127.0.0.1:$(cat "$root/files.port")"
}

start_files() {
  seeded_file "$SERVED" 45000000 746f727665786463617074696f6e7331
  SHA="$(sha256sum "$SERVED" | cut -d' ' -f1)"
  serve_files
  jq -n --arg host "$FILES_URL" --arg rev "$REV" --arg sha "$SHA" \
    '[{file:"ggml-base.en-q5_1.bin",host:$host,account:"acct",repository:"whisper.cpp",
       revision:$rev,remote:"ggml-base.en-q5_1.bin",sha256:$sha,size:45000000}]' >"$root/manifest.json"
}

fake_requests() { curl -s "$FILES_URL/__fake/log" | grep -c . || true; }

listen_events() {
  : >"$EVENTS"
  python3 "$src/app/src/commands/recording/tests/events_listener.py" "$PORT" "$TOKEN" "$EVENTS" &
  LISTENER=$!
  wait_seconds 10 "events socket not ready" grep -qx ready "$EVENTS"
}

# progress [event]: the download events' payloads so far, one compact line each.
progress() {
  grep -v '^ready$' "$EVENTS" |
    jq -c --arg e "${1:-torvex://whisper-model-progress}" 'select(.event==$e) | .payload'
}

# ensure [expected status]: ensure_whisper_model for $JOB; sets STATUS, BODY.
ensure() { call ensure_whisper_model "$(jq -cn --arg id "$JOB" '{jobId:$id}')"; }

# call_in_background <command> <curl options...>: the answer goes to $root/bg.out.
call_in_background() {
  local command="$1"
  shift
  curl -s -m 20 -o "$root/bg.out" -X POST -H "Authorization: Bearer $TOKEN" "$@" \
    "${URL}ipc/$command" &
}

ensure_in_background() {
  call_in_background ensure_whisper_model -H 'Content-Type: application/json' \
    -d "$(jq -cn --arg id "$JOB" '{jobId:$id}')"
}

no_leftovers() {  # what
  [[ ! -e "$PART" ]] || fail "$1: a .part is left"
}

behave() {  # words for the served file ("" serves it plainly)
  if [[ -z "$1" ]]; then rm -f "$SERVED.fake"; else echo "$1" >"$SERVED.fake"; fi
}

STUB_SCRIPT="$root/stub-script.txt"
STUB_LOG="$root/stub-log.jsonl"

# pcm <file> [curl header options...]: $PCM_COMMAND (transcribe_pcm) with
# the file as the raw body; sets STATUS and BODY.
pcm() {
  local file="$1" out
  shift
  out="$(curl -s -w '\n%{http_code}' -X POST -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/octet-stream' "$@" --data-binary @"$file" \
    "${URL}ipc/${PCM_COMMAND:-transcribe_pcm}")"
  STATUS="${out##*$'\n'}"
  BODY="${out%$'\n'*}"
}

# f32 <python expression of a list of floats> <file>
f32() { python3 -c "import struct,sys; v=$1; sys.stdout.buffer.write(struct.pack('<%df' % len(v), *v))" >"$2"; }

stub_calls() {
  if [[ -f "$STUB_LOG" ]]; then grep -c "\"call\":\"$1\"" "$STUB_LOG" || true; else echo 0; fi
}

stub_ran() { (($(stub_calls full) >= $1)); }

# Fifteen minutes of samples (57.6 MB) through the bridge to $PCM_COMMAND
# with the headers in H: no speech, and the peak RSS rises by under 200 MB.
fifteen_minutes_of_silence() {
  head -c 57600000 /dev/zero >"$root/long"
  local hwm_before hwm_after
  hwm_before="$(vm_hwm_kib)"
  pcm "$root/long" "${H[@]}"
  expect_eq "fifteen minutes of silence" "$STATUS $BODY" "200 []"
  hwm_after="$(vm_hwm_kib)"
  (( hwm_after - hwm_before < 204800 )) ||
    fail "57.6 MB of samples raised the peak RSS by $((hwm_after - hwm_before)) KiB"
  rm -f "$root/long"
}

try_begin() {  # sets JOB when a job can be begun
  call begin_caption_job '{}'
  [[ "$STATUS" == 200 ]] && JOB="$(jq -r . <<<"$BODY")"
}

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
models)
  start_files
  # Without the manifest nothing is pinned: no request goes out.
  start_app
  begin_job
  ensure
  expect_eq "ensure without a manifest" "$STATUS $BODY" \
    "400 caption model is not configured in this build: ggml-base.en-q5_1.bin"
  expect_eq "requests to the host without a manifest" "$(fake_requests)" 0
  stop_app

  export TORVEX_CAPTION_MODEL_MANIFEST="$root/manifest.json"
  start_app
  listen_events
  begin_job
  hwm_before="$(vm_hwm_kib)"
  ensure
  expect_eq "first ensure" "$STATUS $BODY" "200 $(jq -cn --arg p "$MODEL" '$p')"
  expect_eq "model digest" "$(sha256sum "$MODEL" | cut -d' ' -f1)" "$SHA"
  no_leftovers "first download"
  hwm_after="$(vm_hwm_kib)"
  (( hwm_after - hwm_before < 16384 )) ||
    fail "a 45 MB download raised the peak RSS by $((hwm_after - hwm_before)) KiB"
  wait_seconds 5 "no final event" grep -q '"downloaded":45000000,' "$EVENTS"
  progress >"$root/p1"
  expect_eq "first event" "$(head -n1 "$root/p1")" '{"downloaded":0,"total":45000000}'
  expect_eq "last event" "$(tail -n1 "$root/p1")" '{"downloaded":45000000,"total":45000000}'
  between=$(($(wc -l <"$root/p1") - 2))
  ((between <= 42)) || fail "$between events between the first and the last"
  jq -s 'def steps: [range(1; length - 1) as $i | .[$i].downloaded - .[$i - 1].downloaded];
         steps | all(. >= 1048576)' "$root/p1" | grep -qx true ||
    fail "an event came less than 1 MiB after the previous one: $(tr '\n' ' ' <"$root/p1")"

  # Present and trusted: at once, no event, no request.
  requests="$(fake_requests)"
  events="$(progress | wc -l)"
  ensure
  expect_eq "second ensure" "$STATUS" 200
  expect_eq "requests after the second ensure" "$(fake_requests)" "$requests"
  expect_eq "events after the second ensure" "$(progress | wc -l)" "$events"

  # One byte flipped: untrusted, removed and downloaded again with events.
  printf '\x00' | dd of="$MODEL" bs=1 seek=1000 conv=notrunc status=none
  [[ "$(sha256sum "$MODEL" | cut -d' ' -f1)" != "$SHA" ]] || printf '\x01' |
    dd of="$MODEL" bs=1 seek=1000 conv=notrunc status=none
  ensure
  expect_eq "ensure over a flipped byte" "$STATUS" 200
  expect_eq "digest after the fresh download" "$(sha256sum "$MODEL" | cut -d' ' -f1)" "$SHA"
  (($(progress | wc -l) > events + 2)) || fail "the fresh download emitted no events"

  # No announced length: total 0 until the last event.
  rm -f "$MODEL"
  behave nolength
  events="$(progress | wc -l)"
  ensure
  expect_eq "ensure without a length" "$STATUS" 200
  progress | tail -n +$((events + 1)) >"$root/p2"
  expect_eq "last event without a length" "$(tail -n1 "$root/p2")" \
    '{"downloaded":45000000,"total":45000000}'
  expect_eq "totals before the last" "$(head -n -1 "$root/p2" | jq -r .total | sort -u)" 0
  behave redirect
  rm -f "$MODEL"
  ensure
  expect_eq "ensure through a redirect" "$STATUS" 200

  # Failures: no .part, no model left behind.
  check_failure() {  # words, text prefix
    rm -f "$MODEL"
    behave "$1"
    ensure
    [[ "$STATUS" == 400 && "$BODY" == "$2"* ]] || fail "[$1]: got $STATUS [$BODY], want [$2...]"
    no_leftovers "$1"
    [[ ! -e "$MODEL" ]] || fail "[$1]: a model file appeared"
  }
  check_failure 404 "model download failed with status 404 Not Found"
  check_failure extra "model download failed integrity verification"
  check_failure "nolength extra" "model download failed integrity verification"
  check_failure cut "model download interrupted: "
  behave ""
  for location in "file:///etc/passwd" "http://192.0.2.1/x"; do
    rule="$(jq -cn --arg p "${SERVED#"$FILES"}" --arg l "$location" \
      '{method:"GET",path:$p,answers:[{status:302,headers:{Location:$l}}]}')"
    curl -s -X POST -d "$rule" "$FILES_URL/__fake/script" >/dev/null
    check_failure "" "failed to start model download: "
  done

  # A stalled body: the cancel ends the download within half a second.
  behave stall
  rm -f "$MODEL"
  ensure_in_background
  waiter=$!
  wait_seconds 10 "the stalled download made no .part" test -e "$PART"
  cancel_body="$(jq -cn --arg id "$JOB" '{jobId:$id}')"
  call cancel_caption_job "$cancel_body"
  # From the cancel's answer: the call's own process start is the machine's.
  started=$(date +%s%N)
  expect_eq "cancel during the download" "$STATUS $BODY" "200 null"
  wait "$waiter" || true
  ended=$(date +%s%N)
  expect_eq "answer of the cancelled download" "$(cat "$root/bg.out")" "caption job was cancelled"
  (((ended - started) / 1000000 < 500 * ${TORVEX_TEST_TIME_SCALE:-1})) ||
    fail "the cancelled download took $(((ended - started) / 1000000)) ms to end"
  no_leftovers "cancelled download"
  [[ ! -e "$MODEL" ]] || fail "a cancelled download left a model"

  # SIGKILL during a download, then a restart: no partial model ever.
  begin_job
  ensure_in_background
  wait_seconds 10 "the stalled download made no .part" test -e "$PART"
  kill -KILL "$PID"
  wait "$PID" 2>/dev/null || true
  PID=""
  [[ ! -e "$MODEL" ]] || fail "a killed download left a model file"
  behave ""
  kill "$LISTENER" 2>/dev/null || true
  LISTENER=""
  start_app
  begin_job
  ensure
  expect_eq "ensure after a restart" "$STATUS" 200
  expect_eq "digest after the restart" "$(sha256sum "$MODEL" | cut -d' ' -f1)" "$SHA"
  no_leftovers "after the restart"

  # A file where the folder belongs.
  rm -rf "$MODEL_DIR"
  : >"$MODEL_DIR"
  ensure
  [[ "$STATUS" == 400 && "$BODY" == "could not create caption model dir: "* ]] ||
    fail "file in place of the folder: $STATUS [$BODY]"
  ;;
transcribe)
  start_files
  kill "$FAKE"
  FAKE=""
  export TORVEX_CAPTION_MODEL_MANIFEST="$root/manifest.json" TORVEX_WHISPER_LIBRARY="$stub_lib"
  export TORVEX_WHISPER_STUB_SCRIPT="$STUB_SCRIPT" TORVEX_WHISPER_STUB_LOG="$STUB_LOG"
  mkdir -p "$MODEL_DIR"
  cp "$SERVED" "$MODEL"
  printf 'run\nsegment\ntoken\t Hel\t150\t170\ntoken\tlo\t170\t190\ntoken\t,\t190\t195\ntoken\t world\t200\t240\n' >"$STUB_SCRIPT"
  start_app
  T="$root/t"
  mkdir -p "$T"
  head -c 6 /dev/zero >"$T/six"
  head -c 400 /dev/zero >"$T/hundred"

  # The header comes first, job or no job.
  pcm "$T/six"
  expect_eq "no header" "$STATUS $BODY" "400 transcribe_pcm: missing x-caption-job header"
  pcm "$T/six" -H $'x-caption-job: a\xffb'
  expect_eq "a byte outside visible ASCII in the header" "$STATUS $BODY" \
    "400 transcribe_pcm: missing x-caption-job header"
  pcm "$T/six" -H "x-caption-job: x"
  expect_eq "no job" "$STATUS $BODY" "400 no caption job is active"
  begin_job
  H=(-H "x-caption-job: $JOB")
  pcm "$T/six" "${H[@]}"
  expect_eq "6 bytes" "$STATUS $BODY" "400 transcribe_pcm: expected complete f32 PCM samples"
  out="$(curl -s -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    "${H[@]}" -d '{}' "${URL}ipc/transcribe_pcm")"
  expect_eq "a JSON body" "$out" "transcribe_pcm: expected raw f32 PCM bytes in the request body"
  pcm "$T/hundred" "${H[@]}"
  expect_eq "100 samples" "$STATUS $BODY" "200 []"
  expect_eq "model loads for 100 samples" "$(stub_calls init)" 0
  f32 "[0.0]*1000 + [float('inf')]" "$T/inf"
  pcm "$T/inf" "${H[@]}"
  expect_eq "one +Inf" "$STATUS $BODY" "400 transcribe_pcm: PCM contains non-finite samples"

  # Words, after the refusals released the guard each time.
  f32 "[0.0]*52480 + [0.5,-0.5]*3840 + [0.0]*59840" "$T/speech"
  pcm "$T/speech" "${H[@]}"
  expect_eq "words" "$STATUS $BODY" \
    '200 [{"text":"Hello,","startMs":4530,"endMs":4980},{"text":"world","startMs":5030,"endMs":5430}]'
  expect_eq "model loads" "$(stub_calls init)" 1
  expect_eq "contexts freed" "$(stub_calls free)" 1
  expect_eq "states freed" "$(stub_calls free_state)" 1

  # A cancel reaches the running recogniser through its abort test.
  echo "run until-abort" >"$STUB_SCRIPT"
  call_in_background transcribe_pcm -H 'Content-Type: application/octet-stream' "${H[@]}" \
    --data-binary @"$T/speech"
  waiter=$!
  wait_seconds 10 "the recogniser never ran" stub_ran 2
  cancel_body="$(jq -cn --arg id "$JOB" '{jobId:$id}')"
  call cancel_caption_job "$cancel_body"
  # From the cancel's answer: the call's own process start is the machine's.
  started=$(date +%s%N)
  expect_eq "cancel during the transcription" "$STATUS $BODY" "200 null"
  wait "$waiter" || true
  ended=$(date +%s%N)
  [[ "$(cat "$root/bg.out")" == "whisper transcription failed: "* ]] ||
    fail "cancelled transcription answered [$(cat "$root/bg.out")]"
  (((ended - started) / 1000000 < 500 * ${TORVEX_TEST_TIME_SCALE:-1})) ||
    fail "the cancelled transcription took $(((ended - started) / 1000000)) ms to end"
  expect_eq "contexts freed after the cancel" "$(stub_calls free)" 2
  expect_eq "states freed after the cancel" "$(stub_calls free_state)" 2
  wait_seconds 5 "the cancelled job was not forgotten" try_begin

  # One byte flipped in the model: it is no longer trusted.
  H=(-H "x-caption-job: $JOB")
  cp "$MODEL" "$T/model"
  printf '\x00' | dd of="$MODEL" bs=1 seek=77 conv=notrunc status=none
  cmp -s "$MODEL" "$T/model" && printf '\x01' | dd of="$MODEL" bs=1 seek=77 conv=notrunc status=none
  pcm "$T/speech" "${H[@]}"
  expect_eq "a flipped byte in the model" "$STATUS $BODY" \
    "400 transcribe_pcm: whisper model is not downloaded or failed integrity validation"
  mv "$T/model" "$MODEL"

  fifteen_minutes_of_silence
  ;;
real)
  # The real recogniser and diarizer from the runtime folder, on a model
  # made here and downloaded from the model host.
  unset TORVEX_WHISPER_LIBRARY TORVEX_SHERPA_LIBRARY
  python3 "$src/app/src/commands/transcribe/tests/tiny_whisper_model.py" "$root/tiny.bin"
  mkdir -p "$(dirname "$SERVED")"
  mv "$root/tiny.bin" "$SERVED"
  SIZE="$(stat -c %s "$SERVED")"
  SHA="$(sha256sum "$SERVED" | cut -d' ' -f1)"
  serve_files
  jq -n --arg host "$FILES_URL" --arg rev "$REV" --arg sha "$SHA" --argjson size "$SIZE" \
    '[{file:"ggml-base.en-q5_1.bin",host:$host,account:"acct",repository:"whisper.cpp",
       revision:$rev,remote:"ggml-base.en-q5_1.bin",sha256:$sha,size:$size}]' >"$root/manifest.json"
  export TORVEX_CAPTION_MODEL_MANIFEST="$root/manifest.json"
  start_app
  no_warning "speaker diarization library unavailable"
  begin_job
  ensure
  expect_eq "download of the made model ($BODY)" "$STATUS" 200
  cmp -s "$MODEL" "$SERVED" || fail "the downloaded model differs from the served one"

  # Three seconds: a vowel-like hum with a moving pitch between two silences.
  python3 -c "
import math, struct, sys
n = 48000
v = [0.0] * n
for i in range(8000, 40000):
    t = i / 16000.0
    f = 140 + 40 * math.sin(2 * math.pi * 1.5 * t)
    env = 0.5 * (1 - math.cos(2 * math.pi * (i - 8000) / 32000))
    v[i] = env * 0.3 * sum(math.sin(2 * math.pi * f * k * t) / k for k in (1, 2, 3, 5))
sys.stdout.buffer.write(struct.pack('<%df' % n, *v))" >"$root/speech"
  H=(-H "x-caption-job: $JOB")
  # well_formed <what>: BODY is a list of words, each inside the 3 s, in order.
  well_formed() {
    expect_eq "$1 status ($BODY)" "$STATUS" 200
    jq -e 'type == "array" and length > 0 and all(.[]; (.text | type == "string" and length > 0)
             and .startMs <= .endMs and .endMs <= 3000)
           and ([.[].startMs] == ([.[].startMs] | sort))' <<<"$BODY" >/dev/null ||
      fail "$1: malformed words $BODY"
  }
  pcm "$root/speech" "${H[@]}"
  well_formed "first run"
  pcm "$root/speech" "${H[@]}"
  well_formed "second run"

  # A cancelled job, then a new one on the same process.
  call_in_background transcribe_pcm -H 'Content-Type: application/octet-stream' "${H[@]}" \
    --data-binary @"$root/speech"
  waiter=$!
  call cancel_caption_job "$(jq -cn --arg id "$JOB" '{jobId:$id}')"
  expect_eq "cancel" "$STATUS $BODY" "200 null"
  wait "$waiter" || true
  wait_seconds 20 "the cancelled job was not forgotten" try_begin
  H=(-H "x-caption-job: $JOB")
  pcm "$root/speech" "${H[@]}"
  well_formed "after a cancelled job"
  ;;
diarize)
  # The two diarization models (3.5 MB and 27 MB from seeds) on the host.
  D_REV="89abcdef0123456789abcdef0123456789abcdef"
  SEG_SERVED="$FILES/acct/segmentation/resolve/$D_REV/model.onnx"
  EMB_SERVED="$FILES/acct/embedding/resolve/$D_REV/nemo_en_titanet_small.onnx"
  SEG="$MODEL_DIR/sherpa-pyannote-segmentation-3-0.onnx"
  EMB="$MODEL_DIR/nemo_en_titanet_small.onnx"
  SEG_PART="$MODEL_DIR/sherpa-pyannote-segmentation-3-0.part"
  seeded_file "$SEG_SERVED" 3500000 746f727665786469617269736531
  seeded_file "$EMB_SERVED" 27000000 746f727665786469617269736532
  SEG_SHA="$(sha256sum "$SEG_SERVED" | cut -d' ' -f1)"
  EMB_SHA="$(sha256sum "$EMB_SERVED" | cut -d' ' -f1)"
  serve_files
  MANIFEST="$root/manifest.json"
  echo '[]' >"$MANIFEST"
  write_manifest() {
    jq -n --arg host "$FILES_URL" --arg rev "$D_REV" --arg s "$SEG_SHA" --arg e "$EMB_SHA" \
      '[{file:"sherpa-pyannote-segmentation-3-0.onnx",host:$host,account:"acct",
         repository:"segmentation",revision:$rev,remote:"model.onnx",sha256:$s,size:3500000},
        {file:"nemo_en_titanet_small.onnx",host:$host,account:"acct",repository:"embedding",
         revision:$rev,remote:"nemo_en_titanet_small.onnx",sha256:$e,size:27000000}]' >"$MANIFEST"
  }
  export TORVEX_CAPTION_MODEL_MANIFEST="$MANIFEST"
  PCM_COMMAND=diarize_pcm
  T="$root/t"
  mkdir -p "$T" "$MODEL_DIR"
  f32 "[0.0]*1600" "$T/tenth"
  ensure_d() { call ensure_diarize_models "$(jq -cn --arg id "$JOB" '{jobId:$id}')"; }

  # Without the library: one warning at start, and every run fails to begin.
  export TORVEX_SHERPA_LIBRARY="$root/no-such-library.so"
  start_app
  warn="$(log_line "speaker diarization library unavailable")" ||
    fail "no warning for the missing library"
  [[ "$warn" == *WARN* && "$warn" == *"no-such-library.so"* && "$warn" == *error* ]] ||
    fail "the warning lacks its level, path or error: $warn"
  begin_job
  ensure_d
  expect_eq "ensure without pins" "$STATUS $BODY" \
    "400 caption model is not configured in this build: sherpa-pyannote-segmentation-3-0.onnx"
  expect_eq "requests without pins" "$(fake_requests)" 0
  write_manifest
  cp "$SEG_SERVED" "$SEG"
  cp "$EMB_SERVED" "$EMB"
  pcm "$T/tenth" -H "x-caption-job: $JOB"
  expect_eq "a run without the library" "$STATUS $BODY" \
    "400 failed to initialize speaker diarization: Failed to initialize offline speaker diarization"
  expect_eq "warnings" "$(grep -h -c "speaker diarization library unavailable" "$LOGS"/* |
    paste -sd+ | bc)" 1
  stop_app

  SHERPA_SCRIPT="$root/sherpa-script.txt"
  SHERPA_LOG="$root/sherpa-log.jsonl"
  SHERPA_GATE="$root/sherpa-gate"
  export TORVEX_SHERPA_LIBRARY="$sherpa_lib" TORVEX_SHERPA_STUB_SCRIPT="$SHERPA_SCRIPT"
  export TORVEX_SHERPA_STUB_LOG="$SHERPA_LOG" TORVEX_SHERPA_STUB_GATE="$SHERPA_GATE"
  : >"$SHERPA_SCRIPT"
  start_app
  listen_events
  sherpa_calls() {
    if [[ -f "$SHERPA_LOG" ]]; then grep -c "\"call\":\"$1\"" "$SHERPA_LOG" || true; else echo 0; fi
  }

  # The header comes first, job or no job.
  head -c 6 /dev/zero >"$T/six"
  : >"$T/empty"
  pcm "$T/six"
  expect_eq "no header" "$STATUS $BODY" "400 diarize_pcm: missing x-caption-job header"
  # Control bytes and 0x7F the bridge's parser refuses before any command.
  pcm "$T/six" -H $'x-caption-job: a\xffb'
  expect_eq "a byte outside visible ASCII in the header" "$STATUS $BODY" \
    "400 diarize_pcm: missing x-caption-job header"
  pcm "$T/six" -H "x-caption-job: x"
  expect_eq "no job" "$STATUS $BODY" "400 no caption job is active"
  begin_job
  H=(-H "x-caption-job: $JOB")
  for body in six empty; do
    pcm "$T/$body" "${H[@]}"
    expect_eq "body $body" "$STATUS $BODY" "400 diarize_pcm: expected complete f32 PCM samples"
  done
  f32 "[0.0]*1000 + [float('inf')]" "$T/inf"
  pcm "$T/inf" "${H[@]}" -H "x-num-speakers: three"
  expect_eq "one +Inf" "$STATUS $BODY" "400 diarize_pcm: PCM contains non-finite samples"
  out="$(curl -s -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    "${H[@]}" -d '{}' "${URL}ipc/diarize_pcm")"
  expect_eq "a JSON body" "$out" "diarize_pcm: expected raw f32 PCM bytes in the request body"
  expect_eq "diarizers made by refusals" "$(sherpa_calls create)" 0

  # The embedding model missing: refused without a download; ensure fetches it alone.
  rm -f "$EMB"
  pcm "$T/tenth" "${H[@]}"
  expect_eq "embedding model missing" "$STATUS $BODY" \
    "400 diarize_pcm: diarization models are not downloaded or failed integrity validation"
  expect_eq "requests after the refusal" "$(fake_requests)" 0
  ensure_d
  expect_eq "ensure with the embedding model missing" "$STATUS $BODY" "200 null"
  expect_eq "embedding digest" "$(sha256sum "$EMB" | cut -d' ' -f1)" "$EMB_SHA"
  expect_eq "requested paths" "$(curl -s "$FILES_URL/__fake/log" | grep -c . )" 1
  curl -s "$FILES_URL/__fake/log" | grep -q "embedding/resolve/$D_REV/nemo_en_titanet_small.onnx" ||
    fail "the embedding model was not what was requested: $(curl -s "$FILES_URL/__fake/log")"
  wait_seconds 5 "no final event" grep -q '"downloaded":27000000,' "$EVENTS"
  progress torvex://diarize-model-progress >"$root/d1"
  expect_eq "first event" "$(head -n1 "$root/d1")" '{"downloaded":0,"total":27000000}'
  expect_eq "last event" "$(tail -n1 "$root/d1")" '{"downloaded":27000000,"total":27000000}'
  expect_eq "totals" "$(jq -r .total "$root/d1" | sort -u)" 27000000
  ensure_d
  expect_eq "ensure with both valid" "$STATUS $BODY" "200 null"
  expect_eq "requests after the second ensure" "$(fake_requests)" 1
  expect_eq "events after the second ensure" "$(progress torvex://diarize-model-progress | wc -l)" \
    "$(wc -l <"$root/d1")"

  # Speaker hints: talk of 10 / 5 / 1.5 s, then of 10 / 5 / 3 s.
  speakers() { jq -c '[.[].speaker]' <<<"$BODY"; }
  hinted() {  # script, expected speakers, header values ("-" for none)...
    local lines="$1" want="$2"
    shift 2
    printf '%b' "$lines" >"$SHERPA_SCRIPT"
    for value in "$@"; do
      if [[ "$value" == - ]]; then
        pcm "$T/tenth" "${H[@]}"
      elif [[ -z "$value" ]]; then
        pcm "$T/tenth" "${H[@]}" -H "x-num-speakers;"
      else
        pcm "$T/tenth" "${H[@]}" -H "x-num-speakers: $value"
      fi
      expect_eq "speakers with hint [$value]" "$STATUS $(speakers)" "200 $want"
    done
  }
  hinted 'segment 0 10 4\nsegment 10 15 2\nsegment 15 16.5 0\n' '[0,1,-1]' -
  expect_eq "the answer" "$BODY" \
    '[{"startMs":0,"endMs":10000,"speaker":0},{"startMs":10000,"endMs":15000,"speaker":1},{"startMs":15000,"endMs":16500,"speaker":-1}]'
  hinted 'segment 0 10 4\nsegment 10 15 2\nsegment 15 16.5 0\n' '[0,1,2]' " 3 " "+4"
  hinted 'segment 15 18 0\nsegment 0 10 4\nsegment 10 15 2\n' '[0,1,-1]' 2
  hinted 'segment 15 18 0\nsegment 0 10 4\nsegment 10 15 2\n' '[0,1,2]' 1 5 -3 three ""
  expect_eq "samples the diarizer got" "$(grep '"call":"process"' "$SHERPA_LOG" | jq -r .samples |
    sort -u)" 1600
  expect_eq "diarizers destroyed" "$(sherpa_calls destroy)" "$(sherpa_calls create)"
  expect_eq "results destroyed" "$(sherpa_calls destroy_result)" "$(sherpa_calls result)"
  expect_eq "segments destroyed" "$(sherpa_calls destroy_segments)" "$(sherpa_calls segments)"

  : >"$SHERPA_SCRIPT"
  fifteen_minutes_of_silence

  # A cancel while the library processes answers once processing returns.
  printf 'hold\nsegment 0 3 0\n' >"$SHERPA_SCRIPT"
  call_in_background diarize_pcm -H 'Content-Type: application/octet-stream' "${H[@]}" \
    --data-binary @"$T/tenth"
  waiter=$!
  wait_seconds 10 "the diarizer never held" grep -q '"call":"held"' "$SHERPA_LOG"
  call cancel_caption_job "$(jq -cn --arg id "$JOB" '{jobId:$id}')"
  expect_eq "cancel during processing" "$STATUS $BODY" "200 null"
  touch "$SHERPA_GATE"
  wait "$waiter" || true
  expect_eq "answer of the cancelled run" "$(cat "$root/bg.out")" "caption job was cancelled"
  expect_eq "diarizers destroyed after the cancel" "$(sherpa_calls destroy)" \
    "$(sherpa_calls create)"
  rm -f "$SHERPA_GATE"
  : >"$SHERPA_SCRIPT"

  # The old id after the job ended: refused, and the permit is free at once.
  old="$JOB"
  wait_seconds 5 "the cancelled job was not forgotten" try_begin
  pcm "$T/tenth" -H "x-caption-job: $old"
  expect_eq "a finished job's id" "$STATUS $BODY" "400 caption job is no longer active"
  H=(-H "x-caption-job: $JOB")
  pcm "$T/tenth" "${H[@]}"
  expect_eq "the next run" "$STATUS $BODY" "200 []"

  # A cancel during the segmentation download: the embedding model is not looked at.
  rm -f "$SEG" "$EMB"
  echo stall >"$SEG_SERVED.fake"
  requests="$(fake_requests)"
  call_in_background ensure_diarize_models -H 'Content-Type: application/json' \
    -d "$(jq -cn --arg id "$JOB" '{jobId:$id}')"
  waiter=$!
  wait_seconds 10 "the stalled download made no .part" test -e "$SEG_PART"
  call cancel_caption_job "$(jq -cn --arg id "$JOB" '{jobId:$id}')"
  wait "$waiter" || true
  expect_eq "answer of the cancelled download" "$(cat "$root/bg.out")" "caption job was cancelled"
  expect_eq "requests after the cancelled download" "$(fake_requests)" $((requests + 1))
  [[ ! -e "$SEG_PART" && ! -e "$SEG" && ! -e "$EMB" ]] ||
    fail "the cancelled download left files: $(ls "$MODEL_DIR")"
  ;;
*)
  fail "unknown scenario $scenario"
  ;;
esac
echo "ok"
