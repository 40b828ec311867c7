#!/usr/bin/env bash
# Prints an address that opens the running program's interface in a browser:
# "torvex: open http://127.0.0.1:PORT/#code=…". The code is good for one
# page load within 60 s; the page trades it for the bridge token and takes it
# out of the address bar. Run it again for a fresh one.
set -euo pipefail

data="${XDG_DATA_HOME:-}"
[[ "$data" == /* ]] || data="$HOME/.local/share"
bridge="$data/app.torvexd.desktop/bridge.json"

if [[ ! -s "$bridge" ]]; then
  echo "torvex: the program is not running ($bridge is missing); start it with scripts/run.sh" >&2
  exit 1
fi
url="$(jq -r .url "$bridge")"
pid="$(jq -r .pid "$bridge")"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "torvex: the program named by $bridge (pid $pid) is not running; start it with scripts/run.sh" >&2
  exit 1
fi
# The token goes in a header read from a file descriptor, never on a command line.
answer="$(curl -sS --fail-with-body -X POST "${url}shell/launch-address" \
  -H @<(printf 'Authorization: Bearer %s\n' "$(jq -r .token "$bridge")"))" || {
  echo "torvex: the program did not hand out an address: $answer" >&2
  exit 1
}
echo "torvex: open $(jq -r .url <<<"$answer")"
