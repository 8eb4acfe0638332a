#!/usr/bin/env bash
# Installs what is needed, builds from scratch into build/<preset> and runs every test.
#   bash scripts/test.sh            release build, the whole suite
#   bash scripts/test.sh asan       the same under AddressSanitizer + UndefinedBehaviorSanitizer
#   bash scripts/test.sh tsan       the same under ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"

bash scripts/setup-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j "$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# The sanitizer suites leave out the tests of shell scripts (nothing in them is
# instrumented) and the long real-time runs of real peers (label release_only).
exclude=()
[ "$preset" = release ] || exclude=(-LE "^(shell|release_only)$")
ctest --test-dir "build/$preset" --output-on-failure --timeout 600 -j "$(nproc)" "${exclude[@]}"
