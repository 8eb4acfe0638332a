#!/usr/bin/env bash
# Checks the names in the project's own sources (the exporter, the platform,
# isaprobe, lockfree, the simulated node, tests, benchmarks and fuzz targets)
# against the Google C++ style in .clang-tidy, with clang-tidy's
# readability-identifier-naming and nothing else. Prints each violation once
# (file:line:column, the kind and the name) and their count; exits 1 when
# there is any, 2 when clang-tidy could not read a source.
#   bash scripts/check-naming.sh [-j JOBS] [FILE...]
# FILEs (.cc files of the compile database) default to all of them; JOBS
# defaults to the number of CPUs.
#
# The compile database comes from a configure-only clang build in build/naming
# (with the fuzz targets, so that their sources are in it); nothing is
# compiled but the generated protobuf header the sources include.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=$(nproc)
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    -*) echo "usage: bash scripts/check-naming.sh [-j JOBS] [FILE...]" >&2; exit 2 ;;
    *) files+=("$(realpath "$1")"); shift ;;
  esac
done

bash scripts/setup-deps.sh
build=build/naming
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DTARNIX_BUILD_TESTS=ON -DTARNIX_BUILD_BENCH=ON -DTARNIX_BUILD_FUZZ=ON >/dev/null
ninja -C "$build" proto/metrics.pb.h >/dev/null

dirs='tarnix_exporter|platform|isaprobe|lockfree|simnode|tests|bench|fuzz'
if [ ${#files[@]} -eq 0 ]; then
  # A fuzz target compiles the library sources again: each file once.
  mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" "$dirs" <<'PY'
import json, re, sys
db, root, dirs = sys.argv[1:]
own = re.compile('^' + re.escape(root) + '/(' + dirs + ')/')
print('\n'.join(sorted({e['file'] for e in json.load(open(db)) if own.match(e['file'])})))
PY
  )
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 2 clang-tidy -p "$build" --quiet \
    --header-filter="^$root/($dirs)/" >"$out" 2>/dev/null || status=$?

# A header's violation is reported by every source that includes it.
violations=$(grep -E '^/.*: warning: .*\[readability-identifier-naming\]$' "$out" |
  sed "s|^$root/||" | sort -t: -k1,1 -k2,2n -k3,3n -u || true)
if [ -n "$violations" ]; then
  echo "$violations"
  echo "naming rules (.clang-tidy) broken: $(echo "$violations" | wc -l)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  grep -E ': error: ' "$out" | sed "s|^$root/||" | sort -u >&2 || true
  echo "clang-tidy failed (exit $status) without a naming violation" >&2
  exit 2
fi
echo "${#files[@]} sources: every name follows the naming rules"
