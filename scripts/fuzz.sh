#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   bash scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"

bash scripts/setup-deps.sh
cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target fuzz_all -j "$(nproc)"

mapfile -t targets < <(find build/fuzz/fuzz -mindepth 2 -maxdepth 2 -type f -executable | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built" >&2
  exit 1
fi
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  corpus="build/fuzz/corpus/$(basename "$t")"
  mkdir -p "$corpus"
  # A target's dictionary sits beside its source: fuzz/<dir>/<target>.dict.
  dict="fuzz/$(basename "$(dirname "$t")")/$(basename "$t").dict"
  dict_arg=()
  [ -f "$dict" ] && dict_arg=("-dict=$dict")
  echo "--- $(basename "$t") for ${seconds}s"
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "${dict_arg[@]}" "$corpus" 2>&1 | tail -n 3
done
