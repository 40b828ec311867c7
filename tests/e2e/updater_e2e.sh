#!/usr/bin/env bash
# The updater services through the running program, against the stand-in
# web site's release files and packages signed by minisign:
# updater_e2e.sh <scenario> <torvex_desktop> <torvex-fake-cloud> <source dir>.
set -euo pipefail

scenario="$1"
desktop="$2"
fake="$3"
src="$4"
E2E_PREFIX=torvex-updater-e2e
# shellcheck source=../../app/src/commands/library/tests/e2e_common.sh
source "$src/app/src/commands/library/tests/e2e_common.sh"
LOCAL="$XDG_DATA_HOME/app.torvexd.desktop"
RELEASES="$root/releases"
FAKE_PID=""
NEW_PID=""

extra_cleanup() {
  if [[ -n "$NEW_PID" ]]; then
    # Not our child: wait until it is gone (or only a zombie) before the home goes.
    kill -TERM "$NEW_PID" 2>/dev/null || true
    for _ in $(seq 1 200); do
      [[ -e /proc/$NEW_PID && "$(awk '{print $3}' "/proc/$NEW_PID/stat" 2>/dev/null)" != Z ]] || break
      sleep 0.05
    done
  fi
  if [[ -n "$FAKE_PID" ]]; then
    kill -TERM "$FAKE_PID" 2>/dev/null || true
    wait "$FAKE_PID" 2>/dev/null || true
  fi
}

start_fake() {
  "$fake" --port-file "$root/fake.port" 2>>"$root/fake.log" &
  FAKE_PID=$!
  for _ in $(seq 1 400); do
    [[ -s "$root/fake.port" ]] && break
    kill -0 "$FAKE_PID" 2>/dev/null || fail "the fake exited: $(cat "$root/fake.log")"
    sleep 0.01
  done
  WEB="http://127.0.0.1:$(cat "$root/fake.port")"
  mkdir -p "$RELEASES"
  curl -sf -o /dev/null -d "{\"dir\":\"$RELEASES\"}" "$WEB/__fake/cloud/releases" ||
    fail "releases control"
}

# Two key pairs and a package of random bytes signed by the first.
make_release() {
  minisign -G -W -p "$root/key.pub" -s "$root/key.sec" >/dev/null
  minisign -G -W -p "$root/other.pub" -s "$root/other.sec" >/dev/null
  PACKAGE="$root/torvexd-0.9.0.tar.gz"
  head -c 65536 /dev/urandom >"$PACKAGE"
  minisign -S -s "$root/key.sec" -x "$root/good.minisig" -t "torvexd 0.9.0" -m "$PACKAGE" >/dev/null
  export TORVEX_UPDATE_PUBLIC_KEY="$(tail -n1 "$root/key.pub")"
  export TORVEXD_WEB_URL="$WEB"
}

# publish <version> <package file> <signature file>
publish() {
  cp "$2" "$RELEASES/torvexd-0.9.0.tar.gz"
  jq -n --arg v "$1" --arg u "$WEB/releases/torvexd-0.9.0.tar.gz" --rawfile s "$3" \
    '{version:$v,url:$u,signature:$s}' >"$RELEASES/latest.json"
}

nothing_installed() {  # what
  [[ ! -e "$LOCAL/updates" ]] || fail "$1: left $(find "$LOCAL/updates")"
  ! ls "$LOCAL" | grep -q '^update-download' || fail "$1: left a download: $(ls "$LOCAL")"
}

case "$scenario" in
install_relaunch)
  start_fake
  make_release
  publish 0.9.0 "$PACKAGE" "$root/good.minisig"
  start_app --minimized "torvex://auth/callback?ticket=t1"
  service updater.check
  expect_eq check "$STATUS $BODY" '200 {"version":"0.9.0"}'
  service updater.install
  expect_eq install "$STATUS" 200
  installed="$LOCAL/updates/0.9.0/torvexd-0.9.0.tar.gz"
  expect_eq "install path" "$(jq -r .path <<<"$BODY")" "$installed"
  cmp "$PACKAGE" "$installed" || fail "the installed package differs"
  ! ls "$LOCAL" | grep -q '^update-download' || fail "a download was left: $(ls "$LOCAL")"

  service process.relaunch
  expect_eq relaunch "$STATUS $BODY" "200 null"
  old="$PID"
  # The new start within 5 s, in bridge.json, and the old one gone with 0.
  for _ in $(seq 1 100); do
    NEW_PID="$(jq -r .pid "$BRIDGE" 2>/dev/null || true)"
    [[ -n "$NEW_PID" && "$NEW_PID" != "$old" ]] && kill -0 "$NEW_PID" 2>/dev/null && break
    NEW_PID=""
    sleep 0.05
  done
  [[ -n "$NEW_PID" ]] || fail "no new process in bridge.json: $(cat "$root/out.txt")"
  code=0
  wait "$old" || code=$?
  PID=""
  expect_eq "old exit code" "$code" 0
  expect_eq "new arguments" "$(tr '\0' ' ' <"/proc/$NEW_PID/cmdline")" "$desktop --minimized "
  URL="$(jq -r .url "$BRIDGE")"
  TOKEN="$(jq -r .token "$BRIDGE")"
  service app.version
  expect_eq "new process answers" "$STATUS" 200
  ;;
failures)
  start_fake
  make_release
  publish 0.8.0 "$PACKAGE" "$root/good.minisig"
  TORVEX_SIM_SHELL_FAIL=relaunch start_app
  service updater.check
  expect_eq "same version" "$STATUS $BODY" "200 null"

  # Each tampering: the failure text, and nothing left behind.
  minisign -S -s "$root/other.sec" -x "$root/other.minisig" -t "torvexd 0.9.0" -m "$PACKAGE" \
    >/dev/null
  sed '3s/torvexd 0.9.0/torvexd 9.9.9/' "$root/good.minisig" >"$root/comment.minisig"
  cp "$PACKAGE" "$root/flipped"
  printf '\x5a' | dd of="$root/flipped" bs=1 seek=1000 conv=notrunc status=none
  cmp -s "$PACKAGE" "$root/flipped" && printf '\x5b' | dd of="$root/flipped" bs=1 seek=1000 \
    conv=notrunc status=none
  head -c -1 "$PACKAGE" >"$root/cut"
  while read -r name file sig want; do
    publish 0.9.0 "$root/$file" "$root/$sig"
    service updater.install
    expect_eq "$name status" "$STATUS" 400
    expect_eq "$name text" "$BODY" "$want"
    nothing_installed "$name"
  done <<EOF
flipped_byte flipped good.minisig the package signature does not match
wrong_key_id $(basename "$PACKAGE") other.minisig the package was signed with another key
trusted_comment $(basename "$PACKAGE") comment.minisig the signature's trusted comment does not match
cut_body cut good.minisig the package signature does not match
EOF

  echo '{"version":"0.9.0","url":"'"$WEB"'/releases/x"}' >"$RELEASES/latest.json"
  service updater.check
  expect_eq "lacking key" "$STATUS $BODY" \
    '400 the release manifest is malformed: "signature" must be a non-empty text'

  # A failed start keeps this process the one instance, with its bridge.json.
  service process.relaunch
  expect_eq "failed relaunch" "$STATUS $BODY" "400 the program could not be started (simulated)"
  kill -0 "$PID" || fail "the program ended after a failed relaunch"
  expect_eq "bridge.json kept" "$(jq -r .pid "$BRIDGE")" "$PID"
  timeout 20 "$desktop" "torvex://auth/callback?ticket=t2" >"$root/second.txt" 2>&1 ||
    fail "second start: $(cat "$root/second.txt")"
  expect_eq "second start handed over" "$(jq -r .pid "$BRIDGE")" "$PID"

  kill -TERM "$FAKE_PID"
  wait "$FAKE_PID" || true
  FAKE_PID=""
  service updater.check
  expect_eq "host down" "$STATUS" 400
  [[ "$BODY" == "the release manifest could not be fetched: "* ]] || fail "host down: $BODY"
  ;;
*)
  fail "unknown scenario $scenario"
  ;;
esac
