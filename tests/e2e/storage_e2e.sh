#!/usr/bin/env bash
# Storage locations, clip moves and the trim through the running program:
# storage_e2e.sh <scenario> <torvex_desktop> <source dir>. Drives the program
# over its bridge with curl, follows /events, and checks the registry file,
# library.db and the moved and trimmed files.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
E2E_PREFIX=torvex-storage-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
REGISTRY="$APP/storage-locations.json"
CLIPS="$XDG_DATA_HOME/Torvexd/clips"
SHM=""
LISTENER=""
EVENTS="$root/events.txt"

extra_cleanup() {
  if [[ -n "$LISTENER" ]]; then kill "$LISTENER" 2>/dev/null || true; fi
  if [[ -n "$SHM" ]]; then rm -rf "$SHM"; fi
}

# A folder on another file system than the temporary home.
other_volume() {
  SHM="$(mktemp -d /dev/shm/torvex-storage-e2e-XXXXXX)"
  [[ "$(stat -c %d "$SHM")" != "$(stat -c %d "$root")" ]] || fail "/dev/shm is not another volume"
}

add_location() {  # path -> LOC (the new id)
  call add_storage_location "$(jq -cn --arg p "$1" '{path:$p}')"
  expect_eq "add $1" "$STATUS" 200
  LOC="$(jq -r '.[-1].id' <<<"$BODY")"
}

listen_events() {
  : >"$EVENTS"
  python3 "$src/app/src/commands/recording/tests/events_listener.py" \
    "$(jq -r .url "$BRIDGE" | sed -E 's#.*:([0-9]+)/$#\1#')" "$TOKEN" "$EVENTS" &
  LISTENER=$!
  for _ in $(seq 1 100); do
    grep -qx ready "$EVENTS" && return 0
    sleep 0.05
  done
  fail "no events socket"
}

# progress_events: the payloads of "storage-move-progress", one a line.
progress_events() {
  grep -v '^ready$' "$EVENTS" | jq -c 'select(.event=="storage-move-progress") | .payload'
}

wait_for_done() {  # count
  for _ in $(seq 1 400); do
    if [[ "$(progress_events | grep -c '"done":true')" -ge "$1" ]]; then return 0; fi
    sleep 0.05
  done
  fail "no finished batch: $(cat "$EVENTS")"
}

case "$scenario" in
list_and_add)
  start_app
  call list_storage_locations '{}'
  expect_eq status "$STATUS" 200
  expect_eq count "$(jq length <<<"$BODY")" 1
  expect_eq keys "$(jq -c '.[0]|keys_unsorted' <<<"$BODY")" \
    '["id","path","label","isActive","isDefault","available","clipCount","usedBytes","freeBytes","totalBytes"]'
  expect_eq default "$(jq -c '.[0]|[.id,.label,.path,.isDefault,.isActive,.available]' <<<"$BODY")" \
    "[\"default\",\"App data folder\",\"$CLIPS\",true,true,true]"
  probe="$CLIPS"
  while [[ ! -e "$probe" ]]; do probe="$(dirname "$probe")"; done
  # Blocks of the volume before and after the call: the log writer, and other
  # tests running beside this one, may take or free some in between, so the
  # answer must lie within the span the two readings give (plus 64 MiB).
  read -r blocks free_before size < <(stat -f -c '%b %f %S' "$probe")
  call list_storage_locations '{}'
  read -r _ free_after _ < <(stat -f -c '%b %f %S' "$probe")
  expect_eq totalBytes "$(jq '.[0].totalBytes' <<<"$BODY")" "$((blocks * size))"
  free="$(jq '.[0].freeBytes' <<<"$BODY")"
  lo=$(( (free_before < free_after ? free_before : free_after) * size - 67108864 ))
  hi=$(( (free_before > free_after ? free_before : free_after) * size + 67108864 ))
  (( free % size == 0 && free >= lo && free <= hi )) ||
    fail "freeBytes $free, stat $((free_before * size)) / $((free_after * size))"
  [[ ! -e "$REGISTRY" ]] || fail "a list wrote the registry"

  call add_storage_location "$(jq -cn --arg p " $root/t/Games Clips " '{path:$p}')"
  expect_eq status "$STATUS" 200
  added="$(jq -c '.[1]|[.path,.label,.isActive]' <<<"$BODY")"
  expect_eq added "$added" "[\"$root/t/Games Clips\",\"Games Clips\",false]"
  id="$(jq -r '.[1].id' <<<"$BODY")"
  [[ "$id" =~ ^loc-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] ||
    fail "id $id"
  [[ -d "$root/t/Games Clips" ]] || fail "folder not made"
  while IFS='|' read -r path text; do
    call add_storage_location "$(jq -cn --arg p "$path" '{path:$p}')"
    expect_eq "add [$path]" "$STATUS:$BODY" "400:$text"
  done <<EOT
$root/t/Games Clips//|That folder is already a storage location.
/proc/1|That folder can't be created or written to.
|Pick a folder to add.
$CLIPS|That's already the default location.
/etc/passwd/x|That folder can't be created or written to.
EOT

  call set_active_storage_location '{"id":"default"}'
  expect_eq "set default" "$STATUS" 200
  printf '{\n  "locations": [\n    {\n      "id": "%s",\n      "path": "%s",\n      "label": "Games Clips"\n    }\n  ],\n  "activeId": "default"\n}' \
    "$id" "$root/t/Games Clips" >"$root/golden.json"
  cmp "$REGISTRY" "$root/golden.json" || fail "registry: $(cat "$REGISTRY")"

  call set_active_storage_location "{\"id\":\"$id\"}"
  expect_eq "active" "$(jq -c '[.[].isActive]' <<<"$BODY")" "[false,true]"
  call remove_storage_location "{\"id\":\"$id\"}"
  expect_eq "removed" "$STATUS:$(jq -c '[.[].id,.[].isActive]' <<<"$BODY")" '200:["default",true]'
  expect_eq "active id" "$(jq -r .activeId "$REGISTRY")" default
  ;;

registry_kill)
  start_app
  add_location "$root/keep-1"
  add_location "$root/keep-2"
  (
    i=0
    while true; do
      call add_storage_location "{\"path\":\"$root/loop-$i\"}" || true
      new="$(jq -r '.[-1].id' <<<"$BODY" 2>/dev/null || true)"
      call remove_storage_location "{\"id\":\"$new\"}" || true
      i=$((i + 1))
    done
  ) &
  loop=$!
  for _ in $(seq 1 200); do
    [[ -d "$root/loop-3" ]] && break
    sleep 0.02
  done
  kill -9 "$PID"
  wait "$PID" 2>/dev/null || true
  PID=""
  kill "$loop"
  wait "$loop" 2>/dev/null || true
  jq . "$REGISTRY" >/dev/null || fail "registry does not parse: $(cat "$REGISTRY")"
  expect_eq kept "$(jq -c '[.locations[].path][:2]' "$REGISTRY")" "[\"$root/keep-1\",\"$root/keep-2\"]"
  start_app
  call list_storage_locations '{}'
  expect_eq "after restart" "$(jq -c '[.[].path][1:3]' <<<"$BODY")" "[\"$root/keep-1\",\"$root/keep-2\"]"
  ;;

move_single)
  start_app
  other_volume
  add_location "$SHM/dest"
  dest="$LOC"
  mkdir -p "$root/a"
  echo bytes >"$root/a/one.mp4"
  insert_row one "local_path='$root/a/one.mp4'"
  call move_clip_to_location "{\"clipId\":\"one\",\"locationId\":\"$dest\"}"
  expect_eq status "$STATUS" 200
  expect_eq answer "$(jq -r '[.id,.local_path,(.created_at|type)]|join(" ")' <<<"$BODY")" \
    "one $SHM/dest/one.mp4 string"
  expect_eq row "$(sqlite3 "$DB" "SELECT local_path FROM clips WHERE id='one'")" "$SHM/dest/one.mp4"
  expect_eq bytes "$(cat "$SHM/dest/one.mp4")" bytes
  [[ ! -e "$root/a/one.mp4" ]] || fail "source left"

  # The same folder with a trailing slash.
  mkdir -p "$root/same"
  echo x >"$root/same/two.mp4"
  insert_row two "local_path='$root/same/two.mp4'"
  add_location "$root/same/"
  call move_clip_to_location "{\"clipId\":\"two\",\"locationId\":\"$LOC\"}"
  expect_eq "same folder" "$STATUS:$(jq -r .local_path <<<"$BODY")" "200:$root/same/two.mp4"
  [[ "$(sqlite3 "$DB" "SELECT updated_at FROM clips WHERE id='two'")" != "2026-05-27T16:16:40Z" ]] ||
    fail "updated_at not stamped"
  [[ -e "$root/same/two.mp4" ]] || fail "moved"
  # Names are compared exactly here: another case is another folder.
  add_location "$root/SAME"
  call move_clip_to_location "{\"clipId\":\"two\",\"locationId\":\"$LOC\"}"
  expect_eq "other case" "$STATUS:$(jq -r .local_path <<<"$BODY")" "200:$root/SAME/two.mp4"
  [[ -e "$root/SAME/two.mp4" && ! -e "$root/same/two.mp4" ]] || fail "not moved to the other case"

  insert_row cloud
  insert_row gone "local_path='$root/a/gone.mp4'"
  echo mine >"$root/a/three.mp4"
  echo theirs >"$SHM/dest/three.mp4"
  insert_row three "local_path='$root/a/three.mp4'"
  while IFS='|' read -r clip text; do
    call move_clip_to_location "{\"clipId\":\"$clip\",\"locationId\":\"$dest\"}"
    expect_eq "move $clip" "$STATUS:$BODY" "400:$text"
  done <<EOT
cloud|This clip has no local file to move.
gone|This clip's file is missing on disk.
three|The destination already has a file for this clip.
EOT
  expect_eq "kept" "$(cat "$root/a/three.mp4"):$(cat "$SHM/dest/three.mp4")" "mine:theirs"
  ;;

move_bundle)
  start_app
  other_volume
  add_location "$SHM/dest"
  id="0190a6e2-0000-7000-8000-00000000b0b0"
  bundle="$root/a/$id"
  mkdir -p "$bundle" "$root/outside"
  echo zero >"$bundle/seg-0.mp4"
  echo one >"$bundle/seg-1.mp4"
  ln -s "$root/outside" "$bundle/link"
  printf '{"segments":[{"path":"%s"},{"path":"%s"}],"clipId":"%s","codec":"h264"}' \
    "$bundle/seg-0.mp4" "$bundle/seg-1.mp4" "$id" >"$bundle/clip.torvexclip.json"
  insert_row "$id" "local_path='$bundle/clip.torvexclip.json'"
  call move_clip_to_location "{\"clipId\":\"$id\",\"locationId\":\"$LOC\"}"
  expect_eq status "$STATUS" 200
  moved="$SHM/dest/$id"
  expect_eq path "$(jq -r .local_path <<<"$BODY")" "$moved/clip.torvexclip.json"
  expect_eq segments "$(jq -c '[.segments[].path]' "$moved/clip.torvexclip.json")" \
    "[\"$moved/seg-0.mp4\",\"$moved/seg-1.mp4\"]"
  expect_eq "sorted keys" "$(jq -S . "$moved/clip.torvexclip.json")" "$(jq . "$moved/clip.torvexclip.json")"
  [[ -L "$moved/link" ]] || fail "link not kept as a link"
  expect_eq "link target" "$(readlink "$moved/link")" "$root/outside"
  [[ ! -e "$bundle" ]] || fail "source bundle left"
  ;;

storage_move)
  start_app
  listen_events
  call storage_move_status '{}'
  expect_eq idle "$BODY" '{"active":false,"total":0,"completed":0,"failed":0,"currentTitle":null,"destinationId":null,"done":false,"lastError":null}'
  other_volume
  add_location "$SHM/dest"
  dest="$LOC"
  # A bundle of many small files is the newest clip, so the batch is still
  # copying it when the second start comes.
  id="0190a6e2-0000-7000-8000-00000000b1b1"
  mkdir -p "$root/a/$id"
  for i in $(seq 1 20000); do : >"$root/a/$id/f$i"; done
  echo '{"segments":[]}' >"$root/a/$id/clip.torvexclip.json"
  echo 1 >"$root/a/one.mp4"
  insert_row "$id" "local_path='$root/a/$id/clip.torvexclip.json'" "created_at='2026-05-27T16:16:39Z'"
  insert_row missing "local_path='$root/a/missing.mp4'" "created_at='2026-05-27T16:16:38Z'"
  insert_row one "local_path='$root/a/one.mp4'" "created_at='2026-05-27T16:16:37Z'"
  call start_storage_move "{\"locationId\":\"$dest\"}"
  expect_eq started "$STATUS:$(jq -c '[.active,.total,.done]' <<<"$BODY")" "200:[true,3,false]"
  call start_storage_move "{\"locationId\":\"$dest\"}"
  expect_eq "second start" "$STATUS:$BODY" "400:A move is already in progress."
  wait_for_done 1
  expect_eq events "$(progress_events | wc -l)" 5
  expect_eq last "$(progress_events | tail -n1)" \
    "{\"active\":false,\"total\":3,\"completed\":2,\"failed\":1,\"currentTitle\":null,\"destinationId\":\"$dest\",\"done\":true,\"lastError\":\"This clip's file is missing on disk.\"}"
  expect_eq "moved paths" "$(sqlite3 "$DB" "SELECT local_path FROM clips WHERE id IN ('one','$id') ORDER BY id")" \
    "$SHM/dest/$id/clip.torvexclip.json
$SHM/dest/one.mp4"

  call start_storage_move "{\"locationId\":\"$dest\",\"clipIds\":[]}"
  expect_eq empty "$STATUS:$(jq -c '[.active,.total,.done]' <<<"$BODY")" "200:[false,0,true]"
  wait_for_done 2
  expect_eq "events after empty" "$(progress_events | wc -l)" 6
  ;;

trim)
  start_app
  ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=size=160x120:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset ultrafast \
    -g 60 -keyint_min 60 -sc_threshold 0 -c:a aac "$root/source.mp4"
  mkdir -p "$root/lib" "$CLIPS/thumbs" "$APP/editor-projects"
  cp "$root/source.mp4" "$root/lib/copy.mp4"
  insert_row src "local_path='$root/lib/copy.mp4'" "title='Boss'" "duration_seconds=10"
  call trim_clip '{"id":"src","startSeconds":3.2,"endSeconds":7.0,"mode":"copy"}'
  expect_eq copy "$STATUS" 200
  new="$(jq -r .id <<<"$BODY")"
  [[ "$new" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] || fail "id $new"
  expect_eq "time tuple" "$(jq -r '.created_at|type' <<<"$BODY")" array
  expect_eq row "$(sqlite3 "$DB" "SELECT title, local_path, duration_seconds FROM clips WHERE id='$new'")" \
    "Boss (trimmed)|$CLIPS/$new.mp4|4"
  call list_clips '{}'
  expect_eq first "$(jq -r '.[0].id' <<<"$BODY")" "$new"
  duration="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$CLIPS/$new.mp4")"
  # The copy starts at the key frame before 3.2 s; its edit list hides the lead-in.
  awk -v d="$duration" 'BEGIN { exit !(d > 3.7 && d < 3.9) }' || fail "ffprobe duration $duration"

  cp "$root/source.mp4" "$root/lib/over.mp4"
  echo stale >"$root/lib/over.pretrim.bak.mp4"
  echo jpg >"$CLIPS/thumbs/over.jpg"
  echo sm >"$CLIPS/thumbs/over-sm.jpg"
  echo '{}' >"$APP/editor-projects/over.json"
  insert_row over "local_path='$root/lib/over.mp4'" "title='Keep'" "starred=1" "tags='[\"x\"]'" \
    "view_count=4" "thumb_path='$CLIPS/thumbs/over.jpg'" "cloud_state='synced'"
  call trim_clip '{"id":"over","startSeconds":3.2,"endSeconds":7.0,"mode":"replace"}'
  expect_eq replace "$STATUS:$(jq -r .id <<<"$BODY")" "200:over"
  expect_eq kept "$(sqlite3 "$DB" "SELECT created_at, title, starred, tags, view_count, cloud_state, thumb_path IS NULL FROM clips WHERE id='over'")" \
    '2026-05-27T16:16:36.7593333Z|Keep|1|["x"]|4|none|1'
  expect_eq "beside" "$(ls "$root/lib" | tr '\n' ' ')" "copy.mp4 over.mp4 "
  [[ ! -e "$CLIPS/thumbs/over.jpg" && ! -e "$CLIPS/thumbs/over-sm.jpg" ]] || fail "thumbnails left"
  [[ ! -e "$APP/editor-projects/over.json" ]] || fail "editor project left"

  cp "$root/source.mp4" "$root/lib/up.mp4"
  insert_row up "local_path='$root/lib/up.mp4'" "cloud_state='uploading'"
  cp "$root/source.mp4" "$root/lib/shared.mp4"
  insert_row shared "local_path='$root/lib/shared.mp4'" "share_url='https://share.example/s/tok'"
  cp "$root/source.mp4" "$root/lib/UP.MP4"
  insert_row upper "local_path='$root/lib/UP.MP4'"
  sum="$(sha256sum <"$root/lib/shared.mp4")"
  while IFS='|' read -r args text; do
    call trim_clip "$args"
    expect_eq "trim $args" "$STATUS:$BODY" "400:$text"
  done <<EOT
{"id":"up","startSeconds":3.2,"endSeconds":7.0,"mode":"replace"}|wait for the cloud upload to finish before overwriting this clip
{"id":"shared","startSeconds":3.2,"endSeconds":7.0,"mode":"replace"}|could not remove the public share before overwriting clip bytes: You're not signed in.
{"id":"src","startSeconds":3.2,"endSeconds":7.0,"mode":"Overwrite"}|unknown trim mode: Overwrite
{"id":"upper","startSeconds":3.2,"endSeconds":7.0,"mode":"copy"}|native trim currently supports local MP4 clips only
EOT
  expect_eq sha "$(sha256sum <"$root/lib/shared.mp4")" "$sum"
  expect_eq "no temporary files" "$(ls "$root/lib" | grep -c 'trim.tmp' || true)" 0
  ;;

*)
  fail "unknown scenario $scenario"
  ;;
esac
echo "ok $scenario"
