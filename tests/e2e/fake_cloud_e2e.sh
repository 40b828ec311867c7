#!/usr/bin/env bash
# The stand-in cloud service driven from a shell: bash fake_cloud_e2e.sh
# <scenario> <torvex-fake-cloud binary>.
set -euo pipefail

scenario=$1
fake=$2
work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# start_fake [stale port]: waits until the port file names a port other
# than the stale one (a file already there must be replaced first).
start_fake() {
  local stale="${1:-}"
  "$fake" --port-file "$work/port" 2>>"$work/fake.log" &
  pid=$!
  # Waits for the port file, not for time: it appears once the fake listens.
  # Read once a turn: the fake removes a stale file before it writes its own.
  local port=""
  for _ in $(seq 1 1000); do
    port=$(cat "$work/port" 2>/dev/null || true)
    [[ -n $port && $port != "$stale" ]] && break
    kill -0 "$pid" 2>/dev/null || fail "the fake exited: $(cat "$work/fake.log")"
    sleep 0.01
  done
  [[ -n $port && $port != "$stale" ]] || fail "no port file"
  base="http://127.0.0.1:$port"
}

# post <path> <body>: prints the status on the first line, then the body.
post() {
  curl -s -o "$work/body" -w '%{http_code}\n' -H 'Content-Type: application/json' \
    --data-binary "$2" "$base$1"
  cat "$work/body"
}

status_of() { head -n1 <<<"$1"; }
body_of() { tail -n +2 <<<"$1"; }

accounts() {
  start_fake
  local signup='{"email":"ada@example.com","password":"pw-1","device_name":"Torvexd Desktop"}'
  local out
  out=$(post /v1/auth/register "$signup")
  [[ $(status_of "$out") == 200 ]] || fail "register: $out"
  body_of "$out" | jq -e '.user.email == "ada@example.com" and (.user.id | length) == 36
      and (.access_token | length) > 0 and (.refresh_token | length) > 0 and .token_type == "Bearer"' \
    >/dev/null || fail "register body: $out"
  local refresh
  refresh=$(body_of "$out" | jq -r .refresh_token)

  out=$(post /v1/auth/register "$signup")
  [[ $(status_of "$out") == 409 ]] || fail "second register: $out"
  [[ $(body_of "$out") == '{"error":"email already registered"}' ]] || fail "409 body: $out"

  out=$(post /v1/auth/login '{"email":"ada@example.com","password":"wrong"}')
  [[ $(status_of "$out") == 401 ]] || fail "wrong password: $out"

  out=$(post /v1/auth/refresh "{\"refresh_token\":\"$refresh\"}")
  [[ $(status_of "$out") == 200 ]] || fail "refresh: $out"
  local access
  access=$(body_of "$out" | jq -r .access_token)
  [[ $(body_of "$out" | jq -r .refresh_token) != "$refresh" ]] || fail "refresh did not rotate"
  out=$(post /v1/auth/refresh "{\"refresh_token\":\"$refresh\"}")
  [[ $(status_of "$out") == 401 ]] || fail "rotated refresh token accepted: $out"

  [[ $(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $access" "$base/v1/me") == 200 ]] ||
    fail "/v1/me with the new token"
  post /__fake/cloud/expire "{\"access_token\":\"$access\"}" >/dev/null
  [[ $(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $access" "$base/v1/me") == 401 ]] ||
    fail "/v1/me with an expired token"

  post /__fake/cloud/fail '{"method":"POST","path":"/v1/auth/login","status":426,"body":"{\"minimum_version\":\"9.9.9\"}"}' >/dev/null
  out=$(post /v1/auth/login '{"email":"ada@example.com","password":"pw-1"}')
  [[ $(status_of "$out") == 426 ]] || fail "scripted 426: $out"

  out=$(post /__fake/script '{"method":"GET","answers":[]}')
  [[ $(status_of "$out") == 400 && $(body_of "$out") == *'"path"'* ]] || fail "malformed script: $out"

  local log
  log=$(curl -s "$base/__fake/log")
  jq -s -e --arg signup "$signup" --arg refresh "{\"refresh_token\":\"$refresh\"}" '
      map(select(.path | startswith("/v1/auth/"))) as $auth
      | ($auth | map(.path)) == ["/v1/auth/register", "/v1/auth/register", "/v1/auth/login",
                                 "/v1/auth/refresh", "/v1/auth/refresh", "/v1/auth/login"]
        and $auth[0].body == $signup and $auth[3].body == $refresh and $auth[4].body == $refresh
        and ($auth[2].body | fromjson | .password) == "wrong"
        and ($auth | all(.method == "POST" and .body_base64 == false))' <<<"$log" >/dev/null ||
    fail "log: $log"
  [[ $(jq -s 'map(select(.path | startswith("/__fake/"))) | length' <<<"$log") == 0 ]] ||
    fail "controls were logged"
}

port_file() {
  # A port file left by a killed fake is never taken for a live one.
  echo 1 >"$work/port"
  start_fake 1
  [[ $(cat "$work/port") != 1 ]] || fail "stale port file kept"
  kill -TERM "$pid"
  wait "$pid" || fail "the fake did not exit cleanly on SIGTERM"
  pid=""
  [[ ! -e $work/port ]] || fail "port file left after SIGTERM"
}

"$scenario"
