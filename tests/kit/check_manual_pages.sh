#!/usr/bin/env bash
# The manual pages render with man and groff's warnings on, and say nothing:
# a warning means text that roff took for markup or a line it could not set.
#   check_manual_pages.sh <tarnix_exporter binary> <other page>...
set -euo pipefail
bin="$1"; shift
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
"$bin" --help-man > "$dir/tarnix_exporter.1" 2>/dev/null
status=0
for page in "$dir/tarnix_exporter.1" "$@"; do
  MANWIDTH=80 man --warnings -l "$page" > "$dir/out" 2> "$dir/err"
  if [ -s "$dir/err" ]; then
    echo "$page: man printed warnings:" >&2
    cat "$dir/err" >&2
    status=1
  fi
  grep -q '^NAME' "$dir/out" || { echo "$page: no NAME section" >&2; status=1; }
  # The whatis line that apropos and lintian read.
  lexgrog "$page" > /dev/null || { echo "$page: no whatis entry" >&2; status=1; }
done
for section in ENVIRONMENT FILES SIGNALS 'HTTP PATHS' OPTIONS; do
  MANWIDTH=80 man -l "$dir/tarnix_exporter.1" 2>/dev/null | grep -q "^$section\$" ||
    { echo "tarnix_exporter(1): no $section section" >&2; status=1; }
done
exit "$status"
