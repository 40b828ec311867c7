#!/usr/bin/env bash
# The editor's project store, export saving and media import through the
# running program: editor_e2e.sh <scenario> <torvex_desktop> <source dir>.
# Drives the program over its bridge with curl and checks the project files,
# the written exports, the imports and library.db.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
E2E_PREFIX=torvex-editor-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
P="$APP/editor-projects"
C="$XDG_DATA_HOME/Torvexd/clips"
T="$root/t"
mkdir -p "$T"
UUID7='^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'

# raw <file> [curl header options...]: save_exported_clip with the file as
# the raw body; sets STATUS and BODY.
raw() {
  local file="$1" out
  shift
  out="$(curl -s -w '\n%{http_code}' -X POST -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/octet-stream' "$@" --data-binary @"$file" \
    "${URL}ipc/save_exported_clip")"
  STATUS="${out##*$'\n'}"
  BODY="${out%$'\n'*}"
}

expect_error() {  # what, text prefix
  expect_eq "$1 status ($BODY)" "$STATUS" 400
  [[ "$BODY" == "$2"* ]] || fail "$1: got [$BODY], want it to begin [$2]"
}

uri() { jq -rn --arg p "$1" '$p|@uri'; }
sha() { sha256sum "$1" | cut -d' ' -f1; }
vm_hwm_kib() { awk '/^VmHWM/ { print $2 }' "/proc/$PID/status"; }

make_mp4() {  # frames, path
  ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=size=64x48:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -frames:v "$1" -c:v libx264 \
    -preset ultrafast -bf 0 -c:a aac -shortest "$2"
}

# One library-mode export of file $1 from source clip $2: sets ID.
export_into_library() {
  raw "$1" -H 'x-into-library: 1' -H "x-source-clip-id: $2"
  expect_eq "library save status ($BODY)" "$STATUS" 200
  ID="$(jq -r . <<<"$BODY")"
  [[ "$ID" =~ $UUID7 ]] || fail "library save answer is no UUID v7: $BODY"
}

row() { sqlite3 "$DB" "select $1 from clips where id='$2'"; }

case "$scenario" in
projects)
  start_app
  call load_editor_project '{"clipId":"abc"}'
  expect_eq "load of a clip never edited" "$STATUS $BODY" "200 null"
  [[ ! -e "$P" ]] || fail "a load created $P"

  call save_editor_project '{"clipId":"abc","json":"{\"x\":1}"}'
  expect_eq "save" "$STATUS $BODY" "200 null"
  cmp "$P/abc.json" <(printf '%s' '{"x":1}') || fail "saved text differs"
  [[ ! -e "$P/abc.json.tmp" ]] || fail "a temporary file is left after the save"
  call load_editor_project '{"clipId":"abc"}'
  expect_eq "load after the save" "$STATUS $BODY" '200 "{\"x\":1}"'

  long="$(printf 'a%.0s' $(seq 1 128))"
  call save_editor_project "$(jq -cn --arg id "$long" '{clipId:$id,json:"{}"}')"
  expect_eq "128-byte id" "$STATUS" 200
  for id in "${long}a" "" "a.b" "a/b" 'a\b' "a b" "é"; do
    for cmd in load_editor_project save_editor_project; do
      call "$cmd" "$(jq -cn --arg id "$id" '{clipId:$id,json:"{}",quarantine:false}')"
      expect_eq "$cmd of id [$id]" "$STATUS $BODY" "400 invalid clip id: $id"
    done
  done
  expect_eq "files after the refused ids" "$(ls "$P" | LC_ALL=C sort | tr "\n" " ")" "$long.json abc.json "

  # Bytes that are not UTF-8 stay where they are.
  printf '\xff' >"$P/bad.json"
  before="$(sha "$P/bad.json")"
  call load_editor_project '{"clipId":"bad"}'
  expect_error "load of invalid UTF-8" "could not read editor project: "
  expect_eq "invalid file kept" "$(sha "$P/bad.json")" "$before"

  # Quarantine twice: the later text replaces the earlier one.
  for text in first second; do
    call save_editor_project "$(jq -cn --arg t "$text" '{clipId:"q",json:$t}')"
    expect_eq "save $text" "$STATUS" 200
    call discard_editor_project '{"clipId":"q","quarantine":true}'
    expect_eq "quarantine $text" "$STATUS $BODY" "200 null"
  done
  expect_eq "quarantined text" "$(cat "$P/q.corrupt")" second
  [[ ! -e "$P/q.json" ]] || fail "q.json is left after the quarantine"
  for quarantine in true false; do
    call discard_editor_project "{\"clipId\":\"missing\",\"quarantine\":$quarantine}"
    expect_eq "discard of a missing project ($quarantine)" "$STATUS $BODY" "200 null"
  done
  call discard_editor_project '{"clipId":"abc","quarantine":false}'
  expect_eq "start over" "$STATUS $BODY" "200 null"
  [[ ! -e "$P/abc.json" ]] || fail "abc.json is left after the discard"

  # A folder where the project file belongs.
  mkdir -p "$P/dir.json/inside"
  call load_editor_project '{"clipId":"dir"}'
  expect_eq "load of a folder" "$STATUS $BODY" "400 could not read editor project: Is a directory"
  call discard_editor_project '{"clipId":"dir","quarantine":false}'
  expect_eq "discard of a folder" "$STATUS $BODY" \
    "400 could not discard editor project: Is a directory"
  ;;

exports)
  ignore_xfsz
  start_app

  # Size and memory first, so the peak measured is this body's: a 512 MiB
  # file-mode body (from a sparse file, streamed by curl) is held once.
  truncate -s 512M "$T/big.src"
  hwm_before="$(vm_hwm_kib)"
  out="$(curl -s -w '\n%{http_code}' -X POST -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/octet-stream' -H "x-dest-path: $(uri "$T/big.mp4")" \
    -T "$T/big.src" "${URL}ipc/save_exported_clip")"
  expect_eq "512 MiB body" "$out" "\"$T/big.mp4\""$'\n'200
  expect_eq "512 MiB written" "$(stat -c %s "$T/big.mp4")" $((512 * 1024 * 1024))
  rm -f "$T/big.src" "$T/big.mp4"
  rise=$(($(vm_hwm_kib) - hwm_before))
  ((rise < 512 * 1024 * 3 / 2)) || fail "VmHWM rose by $rise KiB for a 512 MiB body"

  head -c $((40 * 1024 * 1024)) /dev/urandom >"$T/forty"
  raw "$T/forty" -H "x-dest-path: $(uri "$T/forty.mp4")"
  expect_eq "40 MiB body" "$STATUS $BODY" "200 \"$T/forty.mp4\""
  cmp "$T/forty" "$T/forty.mp4" || fail "40 MiB body written differently"
  rm -f "$T/forty" "$T/forty.mp4"
  # Declared past the limits: refused before a byte of the body is read.
  truncate -s 5G "$T/huge.src"
  out="$(curl -s -w '\n%{http_code}' -X POST -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/octet-stream' -H "x-dest-path: $T/huge" \
    -T "$T/huge.src" "${URL}ipc/save_exported_clip")"
  rm -f "$T/huge.src"
  expect_eq "5 GiB raw body" "${out##*$'\n'}" 413
  [[ ! -e "$T/huge" ]] || fail "a refused body was written"
  head -c $((17 * 1024 * 1024)) /dev/zero | tr '\0' ' ' >"$T/json17"
  call load_editor_project "@$T/json17"
  expect_eq "17 MiB JSON body" "$STATUS" 413
  rm -f "$T/json17"

  # Library mode.
  make_mp4 75 "$T/seventy-five.mp4"
  make_mp4 12 "$T/twelve.mp4"
  insert_row ace "title='Ace'" "source_name='Arena'" "tags='[\"ranked\",\"clutch\"]'"
  export_into_library "$T/seventy-five.mp4" ace
  first="$ID"
  expect_eq "library row" \
    "$(row title,source_name,tags,duration_seconds,codec,container,size_bytes,local_path "$ID")" \
    "Ace (edited)|Arena|[\"ranked\",\"clutch\"]|3|h264|mp4|$(stat -c %s "$C/$ID.mp4")|$C/$ID.mp4"
  cmp "$T/seventy-five.mp4" "$C/$ID.mp4" || fail "library file differs from the body"
  log_line "saved an editor export as a new library clip" | grep -q "$ID" ||
    fail "no info log naming $ID"
  export_into_library "$T/seventy-five.mp4" "$first"
  expect_eq "export of an export" "$(row title "$ID")" "Ace (edited) (edited)"
  export_into_library "$T/twelve.mp4" no-such-clip
  expect_eq "short export from an unknown clip" \
    "$(row title,source_name,tags,duration_seconds "$ID")" "Edited clip|Editor|[]|1"

  # Not an MP4: nothing is left behind.
  head -c 1024 /dev/urandom >"$T/noise"
  files_before="$(ls "$C")"
  rows_before="$(sqlite3 "$DB" 'select count(*) from clips')"
  raw "$T/noise" -H 'x-into-library: 1'
  expect_error "random bytes" "save_exported_clip: could not inspect the export: "
  expect_eq "clips folder after the refusal" "$(ls "$C")" "$files_before"
  expect_eq "rows after the refusal" "$(sqlite3 "$DB" 'select count(*) from clips')" "$rows_before"

  # Which values of x-into-library select library mode.
  n=0
  for header in 'x-into-library: 0' 'x-into-library;' 'x-into-library:' 'x-into-library: true' \
    'x-into-library: %201'; do
    n=$((n + 1))
    raw "$T/twelve.mp4" -H "$header" -H "x-dest-path: $(uri "$T/mode$n.mp4")"
    expect_eq "[$header]" "$STATUS $BODY" "200 \"$T/mode$n.mp4\""
    cmp "$T/twelve.mp4" "$T/mode$n.mp4" || fail "[$header] wrote other bytes"
  done
  raw "$T/twelve.mp4" -H 'x-into-library: %31' -H "x-dest-path: $(uri "$T/mode31.mp4")"
  expect_eq "%31 status" "$STATUS" 200
  [[ "$(jq -r . <<<"$BODY")" =~ $UUID7 ]] || fail "%31 did not select library mode: $BODY"
  [[ ! -e "$T/mode31.mp4" ]] || fail "library mode wrote the destination"

  # Destination decoding: only %XX is decoded, everything else stays.
  raw "$T/twelve.mp4" -H "x-dest-path: $(uri "$T")%2Fo%20x%5Cy+%zz%"
  expect_eq "decoded destination" "$STATUS $BODY" "200 $(jq -n --arg p "$T/o x\\y+%zz%" '$p')"
  cmp "$T/twelve.mp4" "$T/o x\\y+%zz%" || fail "decoded destination holds other bytes"
  raw "$T/twelve.mp4" -H $'x-dest-path: /tmp/caf\xC3'
  expect_eq "non-ASCII header" "$STATUS $BODY" "400 save_exported_clip: missing x-dest-path header"
  raw "$T/twelve.mp4" -H "x-dest-path: $(uri "$T")%2Fa%00b"
  expect_error "NUL in the destination" "save_exported_clip: the destination path contains a NUL"
  [[ ! -e "$T/a" && ! -e "$T/a"$'\xef\xbf\xbd'"b" ]] || fail "a NUL destination created a file"
  call save_exported_clip '{}'
  expect_eq "JSON body" "$STATUS $BODY" \
    "400 save_exported_clip: expected raw MP4 bytes in the request body"
  : >"$T/empty"
  raw "$T/empty" -H "x-dest-path: $(uri "$T/e.mp4")"
  expect_eq "empty body" "$STATUS $BODY" "400 save_exported_clip: empty export payload"

  # Overwrite safety: a write that cannot finish leaves the old file whole.
  head -c $((1024 * 1024)) /dev/urandom >"$T/A.mp4"
  head -c $((2 * 1024 * 1024)) /dev/urandom >"$T/bigger"
  before="$(sha "$T/A.mp4")"
  prlimit --pid "$PID" --fsize=$((1024 * 1024)):unlimited
  raw "$T/bigger" -H "x-dest-path: $(uri "$T/A.mp4")"
  prlimit --pid "$PID" --fsize=unlimited
  expect_eq "write past the limit" "$STATUS $BODY" \
    "400 save_exported_clip: could not write the export: File too large"
  expect_eq "A after the failed write" "$(sha "$T/A.mp4")" "$before"
  expect_eq "beside A" "$(ls "$T" | grep -c '^A\.mp4')" 1

  # Import.
  printf 'ID3 song bytes' >"$T/Song.MP3"
  song="$(sha "$T/Song.MP3")"
  call import_editor_media "$(jq -cn --arg p "$T/Song.MP3" '{srcPath:$p}')"
  expect_eq "import status ($BODY)" "$STATUS" 200
  copy="$(jq -r . <<<"$BODY")"
  [[ "$copy" == "$C/imports/"*.mp3 ]] || fail "import path: $copy"
  name="$(basename "$copy" .mp3)"
  [[ "$name" =~ $UUID7 ]] || fail "import name is no UUID v7: $copy"
  cmp "$T/Song.MP3" "$copy" || fail "imported copy differs"
  expect_eq "source after the import" "$(sha "$T/Song.MP3")" "$song"
  expect_eq "asset of the copy" "$(curl -s -o /dev/null -w '%{http_code}' \
    "${URL}asset?path=$(uri "$copy")&token=$TOKEN")" 200
  printf 'x' >"$T/noext"
  call import_editor_media "$(jq -cn --arg p "$T/noext" '{srcPath:$p}')"
  [[ "$STATUS" == 200 && "$(jq -r . <<<"$BODY")" == "$C/imports/"*.bin ]] ||
    fail "import without an extension: $STATUS $BODY"
  mkfifo "$T/pipe"
  for path in "$T" "$T/none" "$T/pipe"; do
    call import_editor_media "$(jq -cn --arg p "$path" '{srcPath:$p}')"
    expect_eq "import of $path" "$STATUS $BODY" "400 import_editor_media: not a file: $path"
  done
  expect_eq "imports" "$(ls "$C/imports" | wc -l)" 2
  ;;

*)
  fail "unknown scenario $scenario"
  ;;
esac
