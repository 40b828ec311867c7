#!/usr/bin/env bash
# The embedded tables' format: TAB-separated rows, keys byte-sorted, LF line
# ends only, a final LF. Usage: check_tables.sh FILE COLUMNS...
set -euo pipefail
status=0
while (($#)); do
  file="$1" columns="$2"
  shift 2
  if [[ ! -s "$file" ]]; then echo "$file: empty" >&2; status=1; continue; fi
  if LC_ALL=C grep -q $'\r' "$file"; then echo "$file: carriage return" >&2; status=1; fi
  if [[ "$(tail -c1 "$file" | od -An -c | tr -d ' ')" != '\n' ]]; then
    echo "$file: no final line feed" >&2; status=1
  fi
  if ! LC_ALL=C awk -F'\t' -v n="$columns" 'NF != n || $1 == "" { print FILENAME ":" NR ": bad row"; bad = 1 } END { exit bad }' "$file" >&2; then
    status=1
  fi
  if ! cut -f1 "$file" | LC_ALL=C sort -c 2>/dev/null; then echo "$file: keys not byte-sorted" >&2; status=1; fi
done
exit "$status"
