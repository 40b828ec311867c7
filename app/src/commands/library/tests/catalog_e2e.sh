#!/usr/bin/env bash
# The clip catalog through the running program: catalog_e2e.sh <scenario>
# <torvex_desktop>. Starts the program headless in a temporary home, calls
# commands over its bridge with curl and looks at library.db with sqlite3.
set -euo pipefail

scenario="$1"
desktop="$2"
E2E_PREFIX=torvex-catalog-e2e
# shellcheck source=e2e_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh"

case "$scenario" in
first_start)
  start_app
  call list_clips '{}'
  expect_eq status "$STATUS" 200
  expect_eq body "$BODY" "[]"
  line="$(log_line "listed local clip library")" || fail "no list log"
  [[ "$line" == *"total_count=0 clip_count=0"* ]] || fail "counts: $line"
  expect_eq columns "$(sqlite3 "$DB" "PRAGMA table_info(clips)" | tr '\n' ' ')" \
    "0|id|TEXT|0||1 1|title|TEXT|1||0 2|source_name|TEXT|1||0 3|duration_seconds|INTEGER|1||0 4|size_bytes|INTEGER|1||0 5|width|INTEGER|1||0 6|height|INTEGER|1||0 7|fps|INTEGER|1||0 8|codec|TEXT|1||0 9|container|TEXT|1||0 10|created_at|TEXT|1||0 11|updated_at|TEXT|1||0 12|starred|INTEGER|1||0 13|tags|TEXT|1||0 14|local_path|TEXT|0||0 15|cloud_state|TEXT|1||0 16|remote_clip_id|TEXT|0||0 17|remote_key|TEXT|0||0 18|share_url|TEXT|0||0 19|share_expires_at|TEXT|0||0 20|view_count|INTEGER|1||0 21|thumb_path|TEXT|0||0 22|thumb_url|TEXT|0||0 23|audio_track_labels|TEXT|0||0 "
  sqlite3 "$DB" ".indexes clips" | grep -qw idx_clips_created_at || fail "index missing"
  ;;

migration)
  mkdir -p "$APP"
  sqlite3 "$DB" "CREATE TABLE clips (id TEXT PRIMARY KEY, title TEXT NOT NULL, source_name TEXT NOT NULL, duration_seconds INTEGER NOT NULL, size_bytes INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, fps INTEGER NOT NULL, codec TEXT NOT NULL, container TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, starred INTEGER NOT NULL, tags TEXT NOT NULL, local_path TEXT, cloud_state TEXT NOT NULL, remote_key TEXT, share_url TEXT, view_count INTEGER NOT NULL);
    INSERT INTO clips VALUES ('old', 'Old', 'Game', 5, 10, 1280, 720, 30, 'h264', 'mp4', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', 0, '[\"x\"]', '/c/old.mp4', 'none', NULL, NULL, 0);"
  start_app
  expect_eq columns "$(sqlite3 "$DB" "SELECT count(*) FROM pragma_table_info('clips')")" 24
  call list_clips '{}'
  expect_eq status "$STATUS" 200
  expect_eq added "$(jq -c '.[0]|[.remote_clip_id,.share_expires_at,.thumb_path,.thumb_url,.audio_track_labels]' <<<"$BODY")" '[null,null,null,null,[]]'
  expect_eq tags "$(jq -c '.[0].tags' <<<"$BODY")" '["x"]'
  stop_app
  start_app
  call list_clips '{}'
  expect_eq "second start" "$STATUS" 200
  ;;

listing)
  start_app
  insert_row share "remote_key='shares/x'"
  insert_row upper "remote_key='Shares/x'" "created_at='2026-05-27T16:16:35Z'"
  insert_row singular "remote_key='share/x'" "created_at='2026-05-27T16:16:34Z'"
  insert_row plain
  call list_clips '{}'
  expect_eq status "$STATUS" 200
  expect_eq ids "$(jq -c '[.[].id]' <<<"$BODY")" '["plain","upper","singular"]'
  expect_eq keys "$(jq -c '.[0]|keys_unsorted' <<<"$BODY")" \
    '["id","title","source_name","duration_seconds","size_bytes","width","height","fps","codec","container","created_at","updated_at","starred","tags","local_path","cloud_state","remote_clip_id","remote_key","share_url","share_expires_at","view_count","thumb_path","thumb_url","audio_track_labels"]'
  expect_eq created "$(jq -r '.[0].created_at' <<<"$BODY")" "2026-05-27T16:16:36.7593333Z"
  expect_eq nulls "$(jq -c '.[0]|[.local_path,.remote_clip_id,.remote_key,.share_url,.share_expires_at,.thumb_path,.thumb_url,.tags,.audio_track_labels]' <<<"$BODY")" \
    '[null,null,null,null,null,null,null,[],[]]'
  line="$(log_line "listed local clip library")" || fail "no list log"
  [[ "$line" == *"total_count=4 clip_count=3"* ]] || fail "counts: $line"
  ;;

update_meta)
  start_app
  insert_row c1 "title='Keep'" "tags='[\"a\",\"b\"]'"
  before="$(sqlite3 "$DB" "SELECT updated_at FROM clips WHERE id='c1'")"
  call update_clip_meta '{"id":"c1","starred":true}'
  expect_eq status "$STATUS" 200
  expect_eq created "$(jq -c .created_at <<<"$BODY")" "[2026,147,16,16,36,759333300,0,0,0]"
  expect_eq kept "$(jq -c '[.title,.tags,.starred]' <<<"$BODY")" '["Keep",["a","b"],true]'
  after="$(sqlite3 "$DB" "SELECT updated_at FROM clips WHERE id='c1'")"
  [[ "$after" != "$before" ]] || fail "updated_at unchanged"
  expect_eq starred "$(sqlite3 "$DB" "SELECT starred FROM clips WHERE id='c1'")" 1
  call update_clip_meta '{"id":"nope","starred":true}'
  expect_eq "unknown status" "$STATUS" 400
  expect_eq "unknown body" "$BODY" "clip not found: nope"
  call update_clip_meta '{"id":"c1","title":5}'
  expect_eq "bad title status" "$STATUS" 400
  expect_eq "bad title" "$BODY" 'invalid args `title` for command `update_clip_meta`: invalid type: integer `5`, expected a string'
  ;;

thumbnails)
  start_app
  insert_row c1
  insert_row ../x
  head -c 3000 /dev/urandom >"$root/thumb.jpg"
  data="$(base64 -w0 "$root/thumb.jpg")"
  call save_thumbnail "{\"id\":\"c1\",\"dataBase64\":\"$data\"}"
  expect_eq status "$STATUS" 200
  expect_eq path "$(jq -r . <<<"$BODY")" "$THUMBS/c1.jpg"
  cmp "$root/thumb.jpg" "$THUMBS/c1.jpg" || fail "full bytes differ"
  expect_eq thumb_path "$(sqlite3 "$DB" "SELECT thumb_path FROM clips WHERE id='c1'")" "$THUMBS/c1.jpg"
  call save_thumbnail "{\"id\":\"c1\",\"dataBase64\":\"$data\",\"variant\":\"sm\"}"
  expect_eq "sm path" "$(jq -r . <<<"$BODY")" "$THUMBS/c1-sm.jpg"
  cmp "$root/thumb.jpg" "$THUMBS/c1-sm.jpg" || fail "small bytes differ"
  expect_eq "thumb_path after sm" "$(sqlite3 "$DB" "SELECT thumb_path FROM clips WHERE id='c1'")" "$THUMBS/c1.jpg"
  call save_thumbnail '{"id":"c1","dataBase64":"QQ"}'
  expect_eq "unpadded status" "$STATUS" 400
  [[ "$BODY" == "failed to decode thumbnail base64: "* ]] || fail "unpadded: $BODY"
  for variant in SM ""; do
    call save_thumbnail "{\"id\":\"c1\",\"dataBase64\":\"QQ==\",\"variant\":\"$variant\"}"
    expect_eq "variant $variant" "$BODY" "unknown thumbnail variant: $variant"
  done
  rm -rf "$THUMBS"
  call save_thumbnail '{"id":"nope","dataBase64":"QQ=="}'
  expect_eq "unknown id" "$BODY" "clip not found: nope"
  expect_eq "thumbs after unknown id" "$(ls -A "$THUMBS" 2>/dev/null | wc -l)" 0
  call save_thumbnail '{"id":"../x","dataBase64":"QQ=="}'
  expect_eq "escaping id status" "$STATUS" 400
  expect_eq "escaping id" "$BODY" "invalid clip id: ../x"
  [[ ! -e "$THUMBS/../x.jpg" && ! -e "$THUMBS/../x-sm.jpg" ]] || fail "wrote outside thumbs"
  ;;

delete)
  start_app
  clips="$XDG_DATA_HOME/Torvexd/clips"
  mkdir -p "$THUMBS" "$APP/editor-projects" "$clips/folder-clip"
  echo mp4 >"$clips/c1.mp4"; echo t >"$THUMBS/c1.jpg"; echo s >"$THUMBS/c1-sm.jpg"
  echo '{}' >"$APP/editor-projects/c1.json"
  insert_row c1 "local_path='$clips/c1.mp4'" "thumb_path='$THUMBS/c1.jpg'"
  call delete_clip '{"id":"c1"}'
  expect_eq status "$STATUS" 200
  expect_eq body "$BODY" null
  expect_eq rows "$(sqlite3 "$DB" "SELECT count(*) FROM clips WHERE id='c1'")" 0
  for f in "$clips/c1.mp4" "$THUMBS/c1.jpg" "$THUMBS/c1-sm.jpg" "$APP/editor-projects/c1.json"; do
    [[ ! -e "$f" ]] || fail "left behind: $f"
  done

  echo shared >"$clips/s1.mp4"
  insert_row s1 "local_path='$clips/s1.mp4'" "share_url='https://torvexd.example/c/tok'"
  sum="$(sha256sum "$clips/s1.mp4")"
  # Signed out (nothing restores a session here): refused before any request.
  call delete_clip '{"id":"s1"}'
  expect_eq "shared status" "$STATUS" 400
  expect_eq "shared" "$BODY" "could not remove public share before deleting clip: You're not signed in."
  expect_eq "shared row" "$(sqlite3 "$DB" "SELECT count(*) FROM clips WHERE id='s1'")" 1
  expect_eq "shared file" "$(sha256sum "$clips/s1.mp4")" "$sum"

  insert_row f1 "local_path='$clips/folder-clip'"
  call delete_clip '{"id":"f1"}'
  expect_eq "folder status" "$STATUS" 200
  expect_eq "folder row" "$(sqlite3 "$DB" "SELECT count(*) FROM clips WHERE id='f1'")" 0
  [[ -d "$clips/folder-clip" ]] || fail "folder removed"
  line="$(log_line "failed to remove local clip artifact on delete")" || fail "no warning"
  [[ "$line" == *"path=$clips/folder-clip"* && "$line" == *"label=clip file"* && "$line" == *"error="* ]] ||
    fail "warning fields: $line"

  insert_row cloud "cloud_state='synced'" "remote_clip_id='r1'"
  call delete_clip '{"id":"cloud"}'
  expect_eq "cloud-only" "$STATUS" 200
  expect_eq "cloud row" "$(sqlite3 "$DB" "SELECT count(*) FROM clips WHERE id='cloud'")" 0
  ;;

missing_paths)
  start_app
  call missing_paths "{\"paths\":[\"\",\"$root\",\"$root/missing\",\"$root/missing\"]}"
  expect_eq status "$STATUS" 200
  expect_eq body "$BODY" "[\"\",\"$root/missing\",\"$root/missing\"]"
  ;;

kill_during_updates)
  start_app
  insert_row c1
  (
    i=0
    while true; do
      curl -s -o /dev/null -X POST -H "Authorization: Bearer $TOKEN" \
        -H 'Content-Type: application/json' -d "{\"id\":\"c1\",\"title\":\"t$i\"}" \
        "${URL}ipc/update_clip_meta" || true
      i=$((i + 1))
    done
  ) &
  loop=$!
  for _ in $(seq 1 100); do
    [[ "$(sqlite3 "$DB" "SELECT title FROM clips WHERE id='c1'")" == t[1-9]* ]] && break
    sleep 0.02
  done
  kill -9 "$PID"
  wait "$PID" 2>/dev/null || true
  PID=""
  kill "$loop"
  wait "$loop" 2>/dev/null || true
  expect_eq integrity "$(sqlite3 "$DB" "PRAGMA integrity_check")" ok
  start_app
  call list_clips '{}'
  expect_eq "after restart" "$STATUS" 200
  expect_eq "rows after restart" "$(jq length <<<"$BODY")" 1
  ;;

directory_in_place)
  mkdir -p "$DB"
  start_app
  line="$(log_line "failed to open clip library")" || fail "no error log"
  [[ "$line" == *"ERROR"* && "$line" == *"path=$DB"* ]] || fail "error log: $line"
  [[ -d "$DB" ]] || fail "folder replaced"
  call list_clips '{}'
  expect_eq "in-memory list" "$STATUS:$BODY" "200:[]"
  call update_clip_meta '{"id":"nope"}'
  expect_eq "in-memory update" "$BODY" "clip not found: nope"
  ;;

*)
  fail "unknown scenario $scenario"
  ;;
esac
echo "ok $scenario"
