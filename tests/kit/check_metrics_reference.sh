#!/usr/bin/env bash
# The README's metrics table is what tarnix_metrics_reference prints: it runs
# the exporter against a simulated node of each role, so the table follows the
# code. Fails, showing the difference, while the README says otherwise;
# --update writes the table into the README instead.
#   check_metrics_reference.sh <tarnix_metrics_reference> <scenario folder> <README.md> [--update]
set -euo pipefail
tool="$1" scenarios="$2" readme="$3" update="${4:-}"
begin='<!-- metrics table: begin -->'
end='<!-- metrics table: end -->'
[ "$(grep -cxF "$begin" "$readme")" = 1 ] && [ "$(grep -cxF "$end" "$readme")" = 1 ] ||
  { echo "$readme: needs one line '$begin' and one '$end' around the table" >&2; exit 1; }
table="$(mktemp)"
trap 'rm -f "$table" "$table.readme"' EXIT
"$tool" "$scenarios" > "$table"
if [ "$update" = --update ]; then
  awk -v b="$begin" -v e="$end" -v t="$table" '
    $0 == b { print; while ((getline line < t) > 0) print line; skip = 1; next }
    $0 == e { skip = 0 }
    !skip' "$readme" > "$table.readme"
  cat "$table.readme" > "$readme"
  exit 0
fi
if ! diff -u --label "README.md" --label "$(basename "$tool") $scenarios" \
     <(awk -v b="$begin" -v e="$end" '$0 == e { p = 0 } p; $0 == b { p = 1 }' "$readme") "$table"; then
  echo "The README's metrics table differs from what the exporter serves; rewrite it with" >&2
  echo "  bash tests/kit/check_metrics_reference.sh $tool $scenarios $readme --update" >&2
  exit 1
fi
