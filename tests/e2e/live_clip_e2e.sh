#!/usr/bin/env bash
# Clips saved from a live recording of a simulated monitor, through the
# running program: live_clip_e2e.sh <scenario> <torvex_desktop>. Starts the
# program headless in a temporary home with a loaded simulated world, calls
# the recording commands over its bridge with curl, and checks the clip file
# with ffprobe and ffmpeg and the catalog with sqlite3.
set -euo pipefail

scenario="$1"
desktop="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# A full disk needs a small file system of its own: a tmpfs in a private
# mount namespace, as root or as the root of a new user namespace. Where
# neither may mount, the file-size limit alone stands in for it.
if [[ "$scenario" == file_size_limit && -z "${TORVEX_E2E_MOUNT_NS:-}" ]]; then
  probe="$(mktemp -d)"
  for flags in -m -rm; do
    if unshare "$flags" mount -t tmpfs -o size=1m tmpfs "$probe" 2>/dev/null; then
      rmdir "$probe"
      TORVEX_E2E_MOUNT_NS="$flags" exec unshare "$flags" bash "${BASH_SOURCE[0]}" "$@"
    fi
  done
  rmdir "$probe"
fi
E2E_PREFIX=torvex-live-clip-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$here/../../app/src/commands/library/tests/e2e_common.sh"
CLIPS="$XDG_DATA_HOME/Torvexd/clips"
SAVED_KEYS='["id","title","local_path","artifact_kind","segment_paths","duration_seconds","size_bytes","captured_at","source_id","source_name","resolution","fps","codec","container","audio_track_labels"]'
UUID7='^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'

# world <width> <height>: one 60 Hz monitor on an NVIDIA adapter, the
# speakers playing 440 Hz and the microphone a 1 kHz sine.
world() {
  cat >"$root/world.json" <<EOF
{"nvidia": true,
 "monitors": [{"device": "\\\\\\\\.\\\\DISPLAY1", "rect": [0, 0, $1, $2],
               "mode": {"width": $1, "height": $2, "hz": 60}}],
 "audio": {"speakers": {"hz": 440, "peak": 3277}, "microphone": {"hz": 1000, "peak": 3277}}}
EOF
  export TORVEX_SIM_WORLD="$root/world.json"
}

# start_args <width> <height> <fps> [extra json members]
start_args() {
  echo "{\"sourceId\":\"wgc://monitor/1\",\"width\":$1,\"height\":$2,\"targetFps\":$3,
    \"bufferSeconds\":20,\"audioMode\":\"system\",\"microphoneEnabled\":true,
    \"microphoneNoiseSuppressionEnabled\":false${4:+,$4}}"
}

# wait_buffered <seconds> <deadline seconds>: polls the status until the ring
# holds that much.
wait_buffered() {
  local until=$((SECONDS + $2))
  while ((SECONDS < until)); do
    call recording_status '{}'
    [[ "$STATUS" == 200 ]] || fail "status answered $STATUS: $BODY"
    [[ "$(jq .active <<<"$BODY")" == true ]] || fail "recording ended: $BODY"
    (($(jq .buffered_seconds <<<"$BODY") >= $1)) && return 0
    sleep 0.2
  done
  fail "the ring did not reach $1 s: $BODY"
}

# wait_thread <name> <deadline seconds>: polls until the program runs a
# thread of that (kernel-shortened) name.
wait_thread() {
  local until=$((SECONDS + $2))
  while ((SECONDS < until)); do
    grep -qx -- "$1" /proc/"$PID"/task/*/comm 2>/dev/null && return 0
    sleep 0.005
  done
  fail "no thread $1"
}

# clip_ids: the catalog's clip ids, one a line, sorted.
clip_ids() { sqlite3 "$DB" 'select id from clips order by id'; }

# save_in_background <json> <answer file>: the save's status code ends the
# file ("000" when no answer came).
save_in_background() {
  curl -s -o "$2" -w '\n%{http_code}' -X POST -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/json' -d "$1" "${URL}ipc/save_clip" >>"$2.status" 2>/dev/null ||
    true
}

# audio_rms <file> <audio stream index>: the overall RMS level in dBFS.
audio_rms() {
  ffmpeg -nostdin -hide_banner -nostats -i "$1" -map "0:a:$2" -af astats -f null - 2>&1 |
    awk '/RMS level dB/ { v = $NF } END { print v }'
}

# top_boxes <file>: the top-level box types in file order.
top_boxes() {
  python3 -c 'import struct,sys
d=open(sys.argv[1],"rb").read(); i=0; t=[]
while i+8<=len(d):
  n,k=struct.unpack(">I4s",d[i:i+8]); n=struct.unpack(">Q",d[i+8:i+16])[0] if n==1 else (n or len(d)-i)
  t.append(k.decode("latin-1")); i+=n
print(" ".join(t))' "$1"
}

# check_clip_file <path> <width> <height> <seconds> <fps>: one h264 stream of
# that size lasting the clip at the frame rate the save reported (at least four
# fifths of the 30 asked: a starved machine's simulated monitor yields fewer
# frames), three 48 kHz stereo AAC streams with sound, and the movie box before
# the media data.
check_clip_file() {
  local video
  video="$(ffprobe -v error -count_frames -select_streams v -show_entries \
    stream=codec_name,width,height,duration,nb_read_frames -of json "$1")"
  expect_eq "$1 video" "$(jq -c '[.streams[] | [.codec_name, .width, .height]]' <<<"$video")" \
    "[[\"h264\",$2,$3]]"
  jq -e --argjson s "$4" '.streams[0].duration | tonumber | . - $s | fabs <= 0.034' \
    <<<"$video" >/dev/null || fail "$1 video duration: $(jq .streams[0].duration <<<"$video")"
  local frames
  frames="$(jq -r .streams[0].nb_read_frames <<<"$video")"
  # The reported rate is rounded to a whole number: half a frame per second
  # either way, and one frame of slack.
  ((2 * frames >= $4 * (2 * $5 - 1) - 2 && 2 * frames <= $4 * (2 * $5 + 1) + 2)) ||
    fail "$1 video frames: $frames, where the save reported $5 fps over $4 s"
  (($5 >= 24 && $5 <= 30)) || fail "$1: the machine delivered $5 fps of the 30 asked"

  expect_eq "$1 audio" "$(ffprobe -v error -select_streams a -show_entries \
    stream=codec_name,sample_rate,channels -of json "$1" |
    jq -c '[.streams[] | [.codec_name, .sample_rate, .channels]]')" \
    '[["aac","48000",2],["aac","48000",2],["aac","48000",2]]'
  for track in 0 1 2; do
    local rms
    rms="$(audio_rms "$1" "$track")"
    awk -v r="$rms" 'BEGIN { exit !(r != "" && r > -40) }' ||
      fail "$1 audio track $track RMS $rms dBFS"
  done

  local boxes
  boxes="$(top_boxes "$1")"
  [[ " $boxes " =~ \ moov\ (.*\ )?mdat\  ]] || fail "$1 top-level boxes: $boxes"
}

case "$scenario" in
road)
  world 1280 720
  start_app
  call start_recording "$(start_args 640 360 30)"
  expect_eq "start status" "$STATUS" 200
  wait_buffered 14 25

  call save_clip '{"clipSeconds":10,"title":"road check"}'
  expect_eq "save status $BODY" "$STATUS" 200
  expect_eq keys "$(jq -c keys_unsorted <<<"$BODY")" "$SAVED_KEYS"
  id="$(jq -r .id <<<"$BODY")"
  [[ "$id" =~ $UUID7 ]] || fail "clip id $id is not a version 7 UUID"
  path="$(jq -r .local_path <<<"$BODY")"
  expect_eq path "$path" "$CLIPS/$id.mp4"
  expect_eq facts "$(jq -c '[.title, .artifact_kind, .segment_paths, .container,
    .duration_seconds, .resolution, (.audio_track_labels | length)]' <<<"$BODY")" \
    "[\"road check\",\"single_file\",[\"$path\"],\"MP4\",10,{\"width\":640,\"height\":360},2]"
  fps="$(jq .fps <<<"$BODY")"
  expect_eq size "$(jq .size_bytes <<<"$BODY")" "$(stat -c %s "$path")"
  check_clip_file "$path" 640 360 10 "$fps"
  labels="$(jq -c .audio_track_labels <<<"$BODY")"

  call list_clips '{}'
  expect_eq "list status" "$STATUS" 200
  expect_eq listed "$(jq -c --arg id "$id" \
    '[.[] | select(.id == $id) | [.duration_seconds, .container, .audio_track_labels]]' \
    <<<"$BODY")" "[[10,\"MP4\",$labels]]"
  row="$(sqlite3 "$DB" "select duration_seconds,container,width,height,fps,local_path,
    audio_track_labels from clips where id='$id'")"
  expect_eq row "${row%|*}" "10|MP4|640|360|$fps|$path"
  expect_eq "row labels" "$(jq -c . <<<"${row##*|}")" "$labels"

  # Two saves at once: two clips, each its own file.
  save_in_background '{"clipSeconds":10}' "$root/a" &
  first=$!
  save_in_background '{"clipSeconds":10}' "$root/b" &
  second=$!
  wait "$first" "$second"
  ids=()
  for answer in "$root/a" "$root/b"; do
    expect_eq "parallel save $(cat "$answer")" "$(tail -n1 "$answer.status")" 200
    BODY="$(cat "$answer")"
    ids+=("$(jq -r .id <<<"$BODY")")
    expect_eq "parallel path" "$(jq -r .local_path <<<"$BODY")" "$CLIPS/${ids[-1]}.mp4"
    check_clip_file "$CLIPS/${ids[-1]}.mp4" 640 360 "$(jq .duration_seconds <<<"$BODY")" \
      "$(jq .fps <<<"$BODY")"
  done
  [[ "${ids[0]}" != "${ids[1]}" && "${ids[0]}" != "$id" && "${ids[1]}" != "$id" ]] ||
    fail "clip ids repeat: $id ${ids[*]}"
  expect_eq rows "$(sqlite3 "$DB" 'select count(*) from clips')" 3
  ;;

kill_during_save)
  world 1280 720
  start_app
  call start_recording "$(start_args 640 360 30)"
  expect_eq "start status" "$STATUS" 200
  wait_buffered 2 15
  call save_clip '{"clipSeconds":1,"title":"kept"}'
  expect_eq "first save $BODY" "$STATUS" 200
  kept="$(jq -r .id <<<"$BODY")"
  wait_buffered 12 20

  save_in_background '{"clipSeconds":20}' "$root/killed" &
  saver=$!
  # The save is under way while its audio workers run (a few hundred ms for
  # this length): kill it there.
  wait_thread torvex-clip-aud 10
  kill -KILL "$PID"
  wait "$PID" 2>/dev/null || true
  PID=""
  wait "$saver"
  expect_eq "killed save answered" "$(tail -n1 "$root/killed.status")" 000
  expect_eq integrity "$(sqlite3 "$DB" 'PRAGMA integrity_check')" ok
  expect_eq "rows after the kill" "$(clip_ids)" "$kept"

  start_app
  call list_clips '{}'
  expect_eq "listing after restart" "$(jq -r '.[].id' <<<"$BODY")" "$kept"
  call start_recording "$(start_args 640 360 30)"
  expect_eq "start after restart $BODY" "$STATUS" 200
  wait_buffered 1 10
  call stop_recording '{}'
  expect_eq "stop after restart" "$STATUS" 200
  ;;

file_size_limit)
  world 1280 720
  if [[ -n "${TORVEX_E2E_MOUNT_NS:-}" ]]; then
    mkdir -p "$CLIPS"
    mount -t tmpfs -o size=64m,mode=0700 tmpfs "$CLIPS"
    extra_cleanup() { umount -l "$CLIPS"; }
  fi
  # Writes past the file-size limit fail with EFBIG instead of the signal.
  # Only the soft limit is set, so it can be lifted later.
  ignore_xfsz
  start_app
  ignored="$(awk '/^SigIgn/ { print $2 }' "/proc/$PID/status")"
  (((16#$ignored >> 24) & 1)) || fail "SIGXFSZ is not ignored: $ignored"
  call start_recording "$(start_args 640 360 30 '"storageMode":"ram"')"
  expect_eq "start status" "$STATUS" 200
  wait_buffered 15 25

  # The limit follows what this machine produced: a first 15 s save without
  # it, then the limit at half that clip's size (a starved machine encodes
  # fewer frames, so no fixed size is sure to be passed).
  call save_clip '{"clipSeconds":15}'
  expect_eq "unlimited save status $BODY" "$STATUS" 200
  first_id="$(jq -r .id <<<"$BODY")"
  first_size="$(stat -c %s "$(jq -r .local_path <<<"$BODY")")"
  limit=$((first_size / 2))
  delivered="the first 15 s clip has $first_size bytes, the limit is $limit"
  ((limit >= 65536)) || fail "too small a clip to test the limit on: $delivered"
  # Once started (its encoder runtimes copied), no file of the program may
  # pass the limit.
  prlimit --pid "$PID" --fsize="$limit:unlimited"
  expect_eq "file size limit" "$(awk '/^Max file size/ { print $4 }' "/proc/$PID/limits")" "$limit"

  call save_clip '{"clipSeconds":15}'
  expect_eq "limited save status ($delivered)" "$STATUS" 400
  # The writer or its moov-first rewrite meets the limit, by the clip's size.
  [[ "$BODY" == "adapter failure: MP4 writer error: failed to write MP4 data: File too large" ||
    "$BODY" == "adapter failure: I/O error: File too large" ]] || fail "limited save text: $BODY"
  # The failed save took its unfinished file with it.
  left="$(find "$CLIPS" -maxdepth 1 -type f -not -name "$first_id*")"
  expect_eq "files after the failed save ($delivered)" "$left" ""
  expect_eq "rows after the failure" "$(clip_ids)" "$first_id"
  call recording_status '{}'
  expect_eq "recording goes on" "$(jq .active <<<"$BODY")" true

  prlimit --pid "$PID" --fsize=unlimited
  if [[ -n "${TORVEX_E2E_MOUNT_NS:-}" ]]; then
    # The clips folder's file system full but for half a clip.
    avail=$(($(df --output=avail -B1 "$CLIPS" | tail -n1)))
    fallocate -l $((avail - first_size / 2)) "$CLIPS/filler"
    call save_clip '{"clipSeconds":15}'
    expect_eq "full-disk save status" "$STATUS" 400
    [[ "$BODY" == *"No space left on device"* ]] || fail "full-disk save text: $BODY"
    # Beside the first clip: its thumbnail, the session's segment folder, the filler.
    left="$(find "$CLIPS" -mindepth 1 -maxdepth 1 -not -name "$first_id*" -not -name thumbs \
      -not -name segments -not -name filler)"
    expect_eq "files after the full-disk save" "$left" ""
    expect_eq "rows after the full disk" "$(clip_ids)" "$first_id"
    rm "$CLIPS/filler"
  else
    echo "no tmpfs could be mounted here: the file-size limit alone stands in for a full disk"
  fi

  # Room again (as after freeing disk space): the same recording saves.
  call save_clip '{"clipSeconds":5}'
  expect_eq "next save $BODY" "$STATUS" 200
  path="$(jq -r .local_path <<<"$BODY")"
  expect_eq "next clip streams" "$(ffprobe -v error -show_entries stream=codec_name,width,height \
    -of json "$path" | jq -c '[.streams[] | [.codec_name, .width, .height]]')" \
    '[["h264",640,360],["aac",null,null],["aac",null,null],["aac",null,null]]'
  expect_eq "rows of the saves" "$(clip_ids | tr '\n' ' ')" \
    "$(printf '%s\n' "$first_id" "$(jq -r .id <<<"$BODY")" | sort | tr '\n' ' ')"
  ;;

*)
  fail "unknown scenario $scenario"
  ;;
esac
echo "ok: $scenario"
