#!/usr/bin/env bash
# Sets up the machine, builds, and starts the application.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" RelWithDebInfo
exec "$root/build/app/torvex_desktop" "$@"
