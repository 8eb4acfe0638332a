#!/usr/bin/env bash
# Fails when too much of tarnix_exporter/hot_functions.txt names functions the
# linked exporter no longer has. The linker is told not to warn about such
# names (--no-warn-symbol-ordering: the list always lags renames a little), so
# without this check a list gone stale would quietly stop saving resident code.
# Usage: scripts/check-hot-functions.sh [BUILD_DIR]   (default build/release)
# Exits 1 when more than 5 % of the names are missing, 2 when it cannot check.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/release}"
list="tarnix_exporter/hot_functions.txt"
limit_percent=5
command -v nm >/dev/null || { echo "nm is needed: apt-get install binutils" >&2; exit 2; }
# Compare with the binary the current sources make, not one left from earlier.
cmake --build "$build" --target tarnix_exporter >/dev/null
exporter="$build/tarnix_exporter/tarnix_exporter"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT INT TERM

nm --defined-only "$exporter" 2>/dev/null | awk '{print $NF}' | sort -u >"$work/symbols"
if [ ! -s "$work/symbols" ]; then
  echo "no symbols in $exporter (stripped?): cannot check $list" >&2
  exit 2
fi
grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$list" | sort -u >"$work/listed"
if [ ! -s "$work/listed" ]; then
  echo "$list names no function: remake it with: bash scripts/hot-functions.sh" >&2
  exit 1
fi
comm -23 "$work/listed" "$work/symbols" >"$work/missing"

listed=$(wc -l <"$work/listed")
missing=$(wc -l <"$work/missing")
share=$(awk -v m="$missing" -v n="$listed" 'BEGIN { printf "%.1f", 100 * m / n }')
echo "hot-function list: $missing of $listed names missing from $exporter ($share %, limit $limit_percent %)"
if [ "$((missing * 100))" -gt "$((listed * limit_percent))" ]; then
  echo "first missing names:" >&2
  head -n 10 "$work/missing" | sed 's/^/  /' >&2
  echo "the list is stale: remake it with: bash scripts/hot-functions.sh${1:+ $build}, and commit it" >&2
  exit 1
fi
