#!/usr/bin/env bash
# The installed-games list and custom games through the running program:
# games_e2e.sh <scenario> <torvex_desktop> <source dir> <torvex-records>
# [<torvex-fake-cloud>, the store's stand-in]. Steam and Epic files
# sit in a fixture tree below simulated drives; icons come from the world
# file. Checks the answers with curl, jq, file and ffmpeg.
set -euo pipefail

scenario="$1"
desktop="$2"
src="$3"
records="$4"
fake_store="${5:-}"
E2E_PREFIX=torvex-games-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
DRIVES="$root/drives"
export TORVEX_SIM_DRIVES="$DRIVES"
unset ProgramFiles
# bash cannot export a name with parentheses: env hands it on.
cat >"$root/with_env.sh" <<EOT
#!/usr/bin/env bash
exec env 'ProgramFiles(x86)=C:\Program Files (x86)' 'PROGRAMDATA=C:\ProgramData' "$desktop" "\$@"
EOT
chmod +x "$root/with_env.sh"
desktop="$root/with_env.sh"
SETTINGS="$APP/settings.json"
STORE_PID=""
extra_cleanup() {
  if [[ -n "$STORE_PID" ]]; then kill "$STORE_PID" 2>/dev/null || true; fi
}
STORE="$XDG_DATA_HOME/app.torvexd.desktop/steam-store.json"

put() {  # linux path below the drives, text
  mkdir -p "$(dirname "$DRIVES/$1")"
  printf '%s' "$2" >"$DRIVES/$1"
}

acf() {  # name, installdir
  printf '"AppState"\n{\n\t"appid"\t\t"1"\n\t"name"\t\t"%s"\n\t"installdir"\t\t"%s"\n}\n' "$1" "$2"
}

# Field $2 of the game in the last answer whose installPath is $1.
game_field() {  # install path, key
  jq -r --arg p "$1" --arg k "$2" '.[] | select(.installPath == $p) | .[$k]' <<<"$BODY"
}

case "$scenario" in
store)
  # The stand-in store: a scripted peer whose one answer serves both ids.
  "$fake_store" --port-file "$root/store-port" 2>>"$root/store.log" &
  STORE_PID=$!
  for _ in $(seq 1 1000); do
    [[ -s "$root/store-port" ]] && break
    sleep 0.01
  done
  [[ -s "$root/store-port" ]] || fail "the store stand-in did not start"
  store_url="http://127.0.0.1:$(cat "$root/store-port")"
  export TORVEX_STEAM_STORE_ORIGIN="$store_url"
  answer='{"10":{"success":true,"data":{"type":"Game"}},"20":{"success":false}}'
  curl -s -o /dev/null -d "$(jq -cn --arg b "$answer" \
    '{method: "GET", path: "/api/appdetails", answers: [{status: 200, body: $b}], sticky: true}')" \
    "$store_url/__fake/script"
  asked() { curl -s "$store_url/__fake/log" | jq -s 'map(select(.path == "/api/appdetails")) | length'; }
  steam="c/Program Files (x86)/Steam/steamapps"
  put "$steam/libraryfolders.vdf" "$(printf '%s\n' '"libraryfolders"' '{' '	"0"' '	{' \
    '		"path"		"C:\\Program Files (x86)\\Steam"' '	}' '}')"
  put "$steam/appmanifest_10.acf" "$(acf "Ten" "Ten")"
  put "$steam/appmanifest_20.acf" "$(acf "Twenty" "Twenty")"
  mkdir -p "$APP"
  "$records" defaults AppConfig >"$SETTINGS"

  start_app
  call list_installed_games '{}'
  expect_eq "list" "$STATUS" 200
  for _ in $(seq 1 200); do
    [[ -s "$STORE" && "$(asked)" == 2 ]] && break
    sleep 0.05
  done
  expect_eq "store requests" "$(asked)" 2
  jq -e '."10".kind == "game" and ."20".ok == true' "$STORE" >/dev/null || fail "store file: $(cat "$STORE")"

  # A restart reads the file: nothing is due, nothing is asked.
  stop_app
  start_app
  call list_installed_games '{}'
  expect_eq "second list" "$STATUS" 200
  expect_eq "kind from the file" "$(jq -r '.[] | select(.steamAppId == "10") | .kind' <<<"$BODY")" game
  sleep 0.5
  expect_eq "no new requests" "$(asked)" 2
  stop_app

  # Killed in the middle of batches, the file always parses.
  for round in 1 2 3 4 5; do
    jq -c '."10".checked_at = 1 | ."20".checked_at = 1' "$STORE" >"$root/due.json"
    mv "$root/due.json" "$STORE"
    start_app
    call list_installed_games '{}'
    sleep "0.$round"
    kill -9 "$PID"
    wait "$PID" 2>/dev/null || true
    PID=""
    jq -e . "$STORE" >/dev/null || fail "round $round: the file does not parse: $(cat "$STORE")"
  done
  # A start removes what a killed write left beside the file.
  start_app
  leftovers="$(find "$(dirname "$STORE")" -name 'steam-store.json.*.tmp' | wc -l)"
  expect_eq "temporaries after a start" "$leftovers" 0
  ;;

golden)
  steam="c/Program Files (x86)/Steam/steamapps"
  # Newer layout (the root itself, an escaped D: library, an app list), the
  # old layout, and D: again unescaped.
  put "$steam/libraryfolders.vdf" "$(printf '%s\n' '"libraryfolders"' '{' '	"0"' '	{' \
    '		"path"		"C:\\Program Files (x86)\\Steam"' '		"apps"' '		{' \
    '			"440"		"123"' '		}' '	}' '	"1"' '	{' '		"path"		"D:\\SteamLibrary"' \
    '	}' '	"2"		"E:\\Old Library"' '	"3"		"D:\SteamLibrary"' '}')"
  put "$steam/appmanifest_440.acf" "$(acf "Harbor Lights" "Harbor Lights")"
  put "d/SteamLibrary/steamapps/appmanifest_.acf" "$(acf "No Id" "NoId")"
  put "e/Old Library/steamapps/appmanifest_abc.acf" "$(acf "Letters" "Let")"
  put "e/Old Library/steamapps/appmanifest_441.ACF" "$(acf "Upper" "Upper")"
  epic="c/ProgramData/Epic/EpicGamesLauncher/Data/Manifests"
  put "g/Epic/Quest/Bin/quest.exe" ""
  put "$epic/a.item" '{"DisplayName":"Epic Quest","InstallLocation":"G:\\Epic\\Quest","LaunchExecutable":"Bin\\quest.exe","AppCategories":["games"]}'
  put "$epic/b.item" '{"DisplayName":"Gone Exe","InstallLocation":"G:\\Epic\\Gone","LaunchExecutable":"gone.exe"}'
  put "$epic/c.item" '{"DisplayName":"   ","InstallLocation":"G:\\Epic\\Blank"}'
  put "$epic/d.item" '{"DisplayName":7,"InstallLocation":"G:\\Epic\\Typed"}'
  put "$epic/e.json" '{"DisplayName":"Harbor Lights","InstallLocation":"G:\\Epic\\Harbor","AppCategories":["plugins"]}'
  # The custom games are read at start; the second is Epic Quest's folder in
  # other spelling.
  mkdir -p "$APP" "$(dirname "$STORE")"
  "$records" defaults AppConfig | jq -c '.customGames = [
    {name: "Foo", path: "C:\\Games\\Foo\\foo.exe"},
    {name: "Quest copy", path: "G:\\EPIC\\Quest\\"}]' >"$SETTINGS"
  printf '%s' '{"440":{"kind":"dlc","header_image":"https://h/x.jpg","checked_at":1,"ok":true}}' >"$STORE"
  start_app
  curl -s -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' -d '{}' \
    -o "$root/list.json" "${URL}ipc/list_installed_games"
  # The golden is the answer byte for byte (no final line feed).
  cmp "$root/list.json" "$src/tests/e2e/games/installed_games.golden.json" ||
    fail "list differs from the golden: $(cat "$root/list.json")"
  ;;

icons)
  name200="$(printf 'a%.0s' $(seq 1 200))"
  long="C:\\Games\\$name200\\$(printf 'b%.0s' $(seq 1 45)).exe"  # 259 units
  longer="${long%.exe}b.exe"                                        # 260 units
  for p in "Games/Foo/foo.exe" "GAMES/FOO/FOO.EXE" "Games/Clear/clear.exe" "Games/   .exe" \
    "Games/.exe" "Games/$name200/$(printf 'b%.0s' $(seq 1 45)).exe" \
    "Games/$name200/$(printf 'b%.0s' $(seq 1 46)).exe"; do
    put "c/$p" "MZ"
  done
  jq -n --arg long "$long" --arg longer "$longer" '{icons: [
    {path: "C:\\Games\\Foo\\foo.exe", size: [256, 256], alpha: 255},
    {path: "C:\\Games\\Clear\\clear.exe", size: [16, 16], alpha: 0},
    {path: $long, size: [2, 2]}, {path: $longer, size: [2, 2]}]}' >"$root/world.json"
  export TORVEX_SIM_WORLD="$root/world.json"
  start_app

  call add_custom_game '{"path":" C:\\Games\\Foo\\foo.exe "}'
  expect_eq "add" "$STATUS" 200
  expect_eq "stored" "$(jq -c .customGames "$SETTINGS")" '[{"name":"foo","path":"C:\\Games\\Foo\\foo.exe"}]'
  foo='C:\Games\Foo\foo.exe'
  expect_eq "kind" "$(game_field "$foo" kind):$(game_field "$foo" launcher)" "game:Custom"
  url="$(game_field "$foo" iconDataUrl)"
  [[ "$url" == data:image/png\;base64,* ]] || fail "no icon: $url"
  base64 -d <<<"${url#data:image/png;base64,}" >"$root/icon.png"
  expect_eq "png" "$(file -b - <"$root/icon.png")" \
    "PNG image data, 256 x 256, 8-bit/color RGBA, non-interlaced"
  sum="$(sha256sum <"$SETTINGS")"
  call add_custom_game '{"path":"C:\\GAMES\\FOO\\FOO.EXE"}'
  expect_eq "same path again" "$STATUS:$(sha256sum <"$SETTINGS")" "200:$sum"

  call add_custom_game '{"path":"C:\\Games\\Clear\\clear.exe"}'
  url="$(game_field 'C:\Games\Clear\clear.exe' iconDataUrl)"
  base64 -d <<<"${url#data:image/png;base64,}" >"$root/clear.png"
  ffmpeg -v error -i "$root/icon.png" -i "$root/clear.png" \
    -map 0:v -f rawvideo -pix_fmt rgba "$root/icon.rgba" \
    -map 1:v -f rawvideo -pix_fmt rgba "$root/clear.rgba"
  # The world's pixels with blue and red swapped: red (x + y), green y, blue x.
  perl -e 'for $y (0..255) { for $x (0..255) { print pack("C4", ($x + $y) % 256, $y, $x, 255) } }' \
    >"$root/want.rgba"
  cmp "$root/icon.rgba" "$root/want.rgba" || fail "icon pixels differ"
  # All-zero alpha comes out opaque.
  expect_eq "alpha of 16 x 16" "$(od -An -v -tu1 -w4 "$root/clear.rgba" | awk '{print $4}' |
    sort | uniq -c | awk '{print $1 ":" $2}')" "256:255"

  call add_custom_game "$(jq -cn --arg p "$long" '{path:$p}')"
  [[ "$(game_field "$long" iconDataUrl)" == data:image/png* ]] || fail "no icon at 259 units"
  call add_custom_game "$(jq -cn --arg p "$longer" '{path:$p}')"
  expect_eq "260 units" "$(game_field "$longer" iconDataUrl)" null

  call add_custom_game '{"path":"C:\\Games\\   .exe"}'
  expect_eq "spaces stem" "$(game_field 'C:\Games\   .exe' name)" "Custom game"
  call add_custom_game '{"path":"C:\\Games\\.exe"}'
  expect_eq "dot name" "$(game_field 'C:\Games\.exe' name)" ".exe"
  call add_custom_game '{"path":"C:\\Games\\Foo"}'
  expect_eq "folder" "$STATUS:$BODY" "400:That file could not be found."
  call add_custom_game '{"path":"   "}'
  expect_eq "blank" "$STATUS:$BODY" "400:No file selected."

  sum="$(sha256sum <"$SETTINGS")"
  call remove_custom_game '{"path":"C:\\Games\\Nowhere.exe"}'
  expect_eq "unknown path" "$STATUS:$(sha256sum <"$SETTINGS")" "200:$sum"
  call remove_custom_game '{"path":"c:\\games\\FOO\\foo.EXE"}'
  expect_eq "removed" "$STATUS:$(jq '[.customGames[] | select(.name == "foo")] | length' "$SETTINGS")" "200:0"
  expect_eq "answer" "$(game_field "$foo" name)" ""
  ;;

*)
  fail "unknown scenario $scenario"
  ;;
esac
echo "ok $scenario"
