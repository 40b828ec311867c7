#!/usr/bin/env bash
# Installs every package the project needs. Idempotent: when everything is
# present it calls neither apt-get nor npm.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

mapfile -t wanted < <(grep -v '^\s*#' "$root/scripts/packages.txt" | awk 'NF {print $1}')
missing=()
for pkg in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ "$(id -u)" == 0 ]] || sudo_cmd=(sudo)
  if ! "${sudo_cmd[@]}" apt-get update -qq; then
    echo "setup: apt-get update failed" >&2
    exit 1
  fi
  if ! DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "setup: apt-get install failed for: ${missing[*]}" >&2
    exit 1
  fi
fi

# npm ci in every folder with a lock file, skipped while the lock file's hash
# matches the stamp left by the last successful install.
while IFS= read -r lock; do
  dir="$(dirname "$lock")"
  stamp="$dir/node_modules/.torvex-lock-hash"
  hash="$(sha256sum "$lock" | cut -d' ' -f1)"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$hash" ]]; then
    continue
  fi
  echo "setup: npm ci in ${dir#"$root"/}"
  # The caption engines' packages carry sources and prebuilt libraries only:
  # their install scripts would build a Node binding nobody uses.
  scripts=()
  [[ "$dir" == "$root/third_party/caption-engines" ]] && scripts=(--ignore-scripts)
  # No package may fetch a browser build of its own: tests use Debian's chromium.
  if ! (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund "${scripts[@]}"); then
    echo "setup: npm ci failed in ${dir#"$root"/}" >&2
    exit 1
  fi
  echo "$hash" >"$stamp"
done < <(find "$root" -name package-lock.json -not -path '*/node_modules/*' 2>/dev/null)
