#!/usr/bin/env bash
# Live capture sessions through the running program:
# live_session_e2e.sh <scenario> <torvex_desktop>. Starts the
# program headless in a temporary home with a simulated world of one
# 1280x720 monitor, records it over the bridge, and checks the ring through
# recording_status and, in disk mode, the segment files with ffprobe. Times
# count from the moment start_recording answers; every wait polls with a
# deadline.
set -euo pipefail

scenario="$1"
desktop="$2"
min_frames=58
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
E2E_PREFIX=torvex-live-session-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$here/../../app/src/commands/library/tests/e2e_common.sh"
SEGMENTS="$XDG_DATA_HOME/Torvexd/clips/segments"
MONITOR='{"device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1280, 720],
  "mode": {"width": 1280, "height": 720, "hz": 60}}'

# world <nvidia true|false>: writes the simulated world and exports it.
world() {
  export TORVEX_SIM_WORLD="$root/world.json"
  echo "{\"nvidia\": $1, \"monitors\": [$MONITOR]}" >"$TORVEX_SIM_WORLD"
}

# Microseconds on the wall clock, for deadlines.
now_us() { echo "${EPOCHREALTIME/./}"; }

start_live() {  # args
  call start_recording "$1"
  expect_eq "start status ($BODY)" "$STATUS" 200
  expect_eq active "$(jq .active <<<"$BODY")" true
  STARTED_US="$(now_us)"
}

elapsed_ms() { echo $((($(now_us) - STARTED_US) / 1000)); }

# Sets BUFFERED from a fresh status; BODY keeps the whole answer.
read_buffered() {
  call recording_status '{}'
  expect_eq "status call" "$STATUS" 200
  BUFFERED="$(jq .buffered_seconds <<<"$BODY")"
}

# probe_segment <file>: codec, size, frame count and the first frame's type.
probe_segment() {
  local streams first
  streams="$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames -of json "$1" |
    jq -r '.streams[0] | "\(.codec_name) \(.width)x\(.height) \(.nb_read_frames)"')"
  first="$(ffprobe -v error -select_streams v:0 -read_intervals '%+#1' \
    -show_entries frame=pict_type -of json "$1" | jq -r '.frames[0].pict_type')"
  echo "$streams $first"
}

# newest_segment <folder>: the highest-numbered segment file.
newest_segment() { (cd "$1" && ls segment_*.h264 2>/dev/null | sort | tail -n1); }

# check_closed_segments <folder> <snapshot>: at most 4 files, none below
# segment_00000002, and every closed one (all but the newest) an H.264
# stream of 640x360 starting with an I frame and holding at most 62 frames.
# Sets NEWEST, and SHORT/SHORT_TEXT for those under the frame floor. Hard
# links keep the closed files readable when the ring evicts one meanwhile.
check_closed_segments() {
  local folder="$1" snap="$2" f codec size frames first
  mkdir "$snap"
  mapfile -t files < <(cd "$folder" && ls segment_*.h264 | sort)
  [[ "${#files[@]}" -ge 3 && "${#files[@]}" -le 4 ]] || fail "segment files: ${files[*]}"
  [[ "${files[0]}" =~ ^segment_([0-9]{8})\.h264$ ]] || fail "segment name ${files[0]}"
  [[ "10#${BASH_REMATCH[1]}" -ge 2 ]] || fail "lowest segment ${files[0]} after 11 s"
  NEWEST="${files[-1]}"
  local closed=("${files[@]:0:${#files[@]}-1}")
  for f in "${closed[@]}"; do ln "$folder/$f" "$snap/$f"; done
  SHORT=0
  SHORT_TEXT=""
  for f in "${closed[@]}"; do
    read -r codec size frames first <<<"$(probe_segment "$snap/$f")"
    expect_eq "$f codec" "$codec" h264
    expect_eq "$f size" "$size" 640x360
    expect_eq "$f first frame" "$first" I
    [[ "$frames" -le 62 ]] || fail "$f frames: $frames"
    if [[ "$frames" -lt "$min_frames" ]]; then
      SHORT=$((SHORT + 1))
      SHORT_TEXT+=" $f=$frames"
    fi
  done
}

case "$scenario" in
disk_ring)
  world true
  start_app
  start_live '{"sourceId":"wgc://monitor/1","width":640,"height":360,"targetFps":30,
    "bufferSeconds":4,"segmentSeconds":1,"storageMode":"disk"}'
  expect_eq segment "$(jq .active_config.segment_seconds <<<"$BODY")" 1
  expect_eq storage "$(jq -r .active_config.storage_mode <<<"$BODY")" disk

  # Two-second segments against a six-second window: by 11 s the ring has
  # dropped the first two and holds three.
  while :; do
    read_buffered
    [[ "$(elapsed_ms)" -ge 11000 && "$BUFFERED" == 6 ]] && break
    [[ "$(elapsed_ms)" -lt 20000 ]] || fail "buffered_seconds after 20 s: $BUFFERED"
    sleep 0.25
  done
  expect_eq encoder "$(jq -r .capture_diagnostics.encoder <<<"$BODY")" \
    "NVIDIA NVENC H.264 native D3D11"

  folders=("$SEGMENTS"/session_*)
  expect_eq "session folders" "${#folders[@]}" 1
  folder="${folders[0]}"
  [[ "$(basename "$folder")" =~ ^session_[1-9][0-9]*$ ]] || fail "folder name $folder"
  # Every read of the folder must hold a whole, well-formed ring. A loaded
  # machine can starve the simulated source for a moment and leave a segment
  # short of frames, so the frame floor is met once the ring holds closed
  # segments recorded without such a gap, read again after each rotation.
  round=0
  while :; do
    check_closed_segments "$folder" "$root/snapshot_$round"
    [[ "$SHORT" -eq 0 ]] && break
    [[ "$(elapsed_ms)" -lt 26000 ]] || fail "segments short of $min_frames frames: $SHORT_TEXT"
    echo "short segments at $(elapsed_ms) ms: $SHORT_TEXT; reading after the next rotation"
    newest="$NEWEST"
    while [[ "$(newest_segment "$folder")" == "$newest" ]]; do
      [[ "$(elapsed_ms)" -lt 26000 ]] || break
      sleep 0.1
    done
    round=$((round + 1))
  done
  read_buffered
  expect_eq "buffered after the probes" "$BUFFERED" 6

  call stop_recording '{}'
  expect_eq "stop status" "$STATUS" 200
  expect_eq "stop active" "$(jq .active <<<"$BODY")" false
  [[ ! -e "$folder" ]] || fail "session folder left after the stop: $(ls -R "$folder")"
  expect_eq "folders after the stop" "$(find "$SEGMENTS" -mindepth 1 -maxdepth 1 | wc -l)" 0
  ;;

ram_ring)
  world false
  start_app
  start_live '{"sourceId":"wgc://monitor/1","width":640,"height":360,"targetFps":30,
    "bufferSeconds":4,"storageMode":"ram"}'
  # One-second segments against a five-second window.
  max=0
  while [[ "$(elapsed_ms)" -lt 9000 ]]; do
    read_buffered
    [[ "$BUFFERED" -le 5 ]] || fail "buffered_seconds $BUFFERED at $(elapsed_ms) ms"
    if [[ "$BUFFERED" -gt "$max" ]]; then max="$BUFFERED"; fi
    sleep 0.25
  done
  expect_eq "largest buffered_seconds" "$max" 5
  expect_eq "still running" "$(jq .active <<<"$BODY")" true
  expect_eq "scale facts" "$(jq -c '.capture_diagnostics | [.source_width, .source_height,
    .texture_width, .texture_height, .output_width, .output_height, .downscale_active,
    .wgc_padding_active, .downscale_path, .avoids_3d_shader_path]' <<<"$BODY")" \
    '[1280,720,1280,720,640,360,true,false,"d3d11-video-processor encoder scaler",true]'
  # The label is the negotiated transform's once it runs; never NVENC here.
  encoder="$(jq -r .capture_diagnostics.encoder <<<"$BODY")"
  [[ -n "$encoder" && "$encoder" != *NVENC* ]] || fail "encoder without NVIDIA: $encoder"
  [[ -z "$(find "$SEGMENTS" -name 'segment_*' 2>/dev/null)" ]] || fail "segment files in RAM mode"
  call stop_recording '{}'
  expect_eq "stop status" "$STATUS" 200
  ;;

*)
  fail "unknown scenario $scenario"
  ;;
esac
echo "ok: $scenario"
