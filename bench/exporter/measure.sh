#!/usr/bin/env bash
# Measures the real tarnix_exporter process per metrics request against the
# simulated node: CPU time (utime+stime from /proc/<pid>/stat over N requests),
# peak resident memory (VmHWM) and idle resident memory (VmRSS before the
# first request), and how far it shrinks back once left alone (VmRSS polled
# every second for up to SETTLE seconds, default 60, until under 12 MiB).
# Three cases, each with a fresh exporter process:
#   small: 2,000 status rows, one scraper (collect[]=show_status_extended)
#   rows:  20,000 status rows, the same scraper
#   large: a master with 10,000 tables (+ statistics) and 1,000 status rows,
#          every default scraper
# Usage: bench/exporter/measure.sh [BUILD_DIR] [REQUESTS] [SETTLE]
# BUILD_DIR must hold tarnix_exporter, simnode and bench/exporter/big_scenario
# (build them with: ninja -C BUILD_DIR tarnix_exporter simnode big_scenario).
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/release}"
requests="${2:-50}"
settle="${3:-60}"
exporter="$build/tarnix_exporter/tarnix_exporter"
simnode="$build/simnode/simnode"
generator="$build/bench/exporter/big_scenario"
# shellcheck source=scripts/lib/proc.sh
. scripts/lib/proc.sh
require_executables "$exporter" "$simnode" "$generator"
wait_tries=100  # 5 s

init_work_dir

# run_case NAME TABLES STATUS_ROWS QUERY
run_case() {
  local name="$1" tables="$2" status_rows="$3" query="$4"
  "$generator" "$tables" "$status_rows" exporter bench-pw >"$work/$name.json"
  start_simnode "$work/$name.json" "$work/$name.node.log"

  local listen_port
  listen_port="$(free_port)"
  DATA_SOURCE_NAME="exporter:bench-pw@tcp(127.0.0.1:${node_port})/information_schema" \
    "$exporter" --web.listen-address="127.0.0.1:${listen_port}" --log.level=error \
    2>"$work/$name.exporter.log" &
  exporter_pid=$!
  track_pid "$exporter_pid"
  local url="http://127.0.0.1:${listen_port}"
  wait_for curl -sf "$url/roleport"
  local idle_kb
  idle_kb="$(status_kb "$exporter_pid" VmRSS)"

  local bytes
  bytes="$(curl -sf "$url/metrics$query" | wc -c)"  # warm-up, and the size
  local series
  series="$(curl -sf "$url/metrics$query" | grep -c '^tarnix_')"
  local before after
  before="$(cpu_ticks "$exporter_pid")"
  for _ in $(seq 1 "$requests"); do
    curl -sf -o /dev/null "$url/metrics$query"
  done
  after="$(cpu_ticks "$exporter_pid")"
  local hwm_kb
  hwm_kb="$(status_kb "$exporter_pid" VmHWM)"
  local settled_kb waited=0
  settled_kb="$(status_kb "$exporter_pid" VmRSS)"
  while [ "$settled_kb" -ge $((12 * 1024)) ] && [ "$waited" -lt "$settle" ]; do
    sleep 1
    waited=$((waited + 1))
    settled_kb="$(status_kb "$exporter_pid" VmRSS)"
  done
  local hz
  hz="$(getconf CLK_TCK)"
  awk -v n="$name" -v t="$((after - before))" -v hz="$hz" -v r="$requests" -v idle="$idle_kb" \
      -v hwm="$hwm_kb" -v b="$bytes" -v s="$series" -v after="$settled_kb" -v w="$waited" 'BEGIN {
    printf "%-6s requests=%d cpu_per_request_ms=%.2f peak_rss_mib=%.1f idle_rss_mib=%.1f after_rss_mib=%.1f after_s=%d body_bytes=%d tarnix_series=%d\n",
           n, r, t * 1000.0 / hz / r, hwm / 1024.0, idle / 1024.0, after / 1024.0, w, b, s
  }'

  stop_pid "$exporter_pid"
  stop_pid "$node_pid"
}

run_case small 0 2000 "?collect[]=show_status_extended"
run_case rows 0 20000 "?collect[]=show_status_extended"
run_case large 10000 1000 ""
