#!/usr/bin/env bash
# Scrapers served from the cache (--collect.min-interval), measured on the real
# exporter process against simulated nodes:
#  1. CPU per metrics request, 2,000 status rows in one scraper
#     (collect[]=show_status_extended): the scraper run on every request, then
#     served from its cache (interval 1h), each over REQUESTS requests of a fresh
#     exporter after one warm-up (utime+stime from /proc/<pid>/stat).
#  2. Memory the cached results hold for TARGETS probed nodes (a sim_cluster of
#     a master, a child and leaves): every node probed once by an exporter whose
#     leaf scrapers all have an interval, and by one without; resident memory
#     (VmRSS) of each after the process has been left alone for 45 s (so that
#     its idle trim has run), and the difference.
# Usage: bench/exporter/cache_measure.sh [BUILD_DIR] [REQUESTS] [TARGETS]
# BUILD_DIR must hold tarnix_exporter, simnode, bench/exporter/big_scenario and
# bench/cluster/sim_cluster (ninja -C BUILD_DIR tarnix_exporter simnode
# big_scenario sim_cluster_bench).
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/release}"
requests="${2:-300}"
targets="${3:-1000}"
exporter="$build/tarnix_exporter/tarnix_exporter"
simnode="$build/simnode/simnode"
generator="$build/bench/exporter/big_scenario"
cluster="$build/bench/cluster/sim_cluster"
# shellcheck source=scripts/lib/proc.sh
. scripts/lib/proc.sh
require_executables "$exporter" "$simnode" "$generator" "$cluster"
wait_tries=400  # 20 s

init_work_dir
hz="$(getconf CLK_TCK)"

# start_exporter NAME DSN FLAGS... : sets exporter_pid and url
start_exporter() {
  local name="$1" dsn="$2"
  shift 2
  local port
  port="$(free_port)"
  DATA_SOURCE_NAME="$dsn" "$exporter" --web.listen-address="127.0.0.1:$port" --log.level=error "$@" \
    2>"$work/$name.log" &
  exporter_pid=$!
  track_pid "$exporter_pid"
  url="http://127.0.0.1:$port"
  wait_for curl -sf "$url/roleport"
}

# --- 1. CPU per request, run against cached ----------------------------------
"$generator" 0 2000 exporter bench-pw >"$work/status.json"
start_simnode "$work/status.json" "$work/node.log"
dsn="exporter:bench-pw@tcp(127.0.0.1:${node_port})/information_schema"
query="/metrics?collect[]=show_status_extended"

declare -A ms
for mode in run cached; do
  flags=()
  [ "$mode" = cached ] && flags=(--collect.min-interval=show_status_extended=1h)
  start_exporter "$mode" "$dsn" "${flags[@]}"
  series="$(curl -sf "$url$query" | grep -c '^tarnix_status_')"  # warm-up; fills the cache
  before="$(cpu_ticks "$exporter_pid")"
  for _ in $(seq 1 "$requests"); do curl -sf -o /dev/null "$url$query"; done
  after="$(cpu_ticks "$exporter_pid")"
  ms[$mode]="$(awk -v t=$((after - before)) -v n="$requests" -v hz="$hz" 'BEGIN {printf "%.3f", t * 1000 / hz / n}')"
  echo "$mode: ${ms[$mode]} ms CPU per request over $requests requests ($series status series)"
  stop_pid "$exporter_pid"
done
awk -v a="${ms[cached]}" -v b="${ms[run]}" 'BEGIN {printf "cached / run: %.2f\n", a / b}'

# --- 2. Memory of cached results for TARGETS probed nodes -------------------
"$cluster" "$targets" >"$work/cluster.out" 2>"$work/cluster.err" &
track_pid $!
wait_for grep -q '^ready' "$work/cluster.out"
user="$(sed -n 's/^user //p' "$work/cluster.out")"
password="$(sed -n 's/^password //p' "$work/cluster.out")"
master_port="$(awk '$1 == "node" && $2 == "MA" {print $3; exit}' "$work/cluster.out")"
awk '$1 == "node" {print $3}' "$work/cluster.out" >"$work/ports"
cluster_dsn="$user:$password@tcp(127.0.0.1:$master_port)/information_schema"

leaf_scrapers=(global_status_counting_vars global_status_gauge_vars show_variables show_status_extended
               show_workload_management_status info_schema.processlist)
declare -A rss
for mode in none cached; do
  flags=(--probe.allowed-targets=127.0.0.1 --probe.max-concurrent=64)
  if [ "$mode" = cached ]; then
    for s in "${leaf_scrapers[@]}"; do flags+=("--collect.min-interval=$s=1h"); done
    flags+=(--collect.max-targets-cached="$targets")
  fi
  start_exporter "probe-$mode" "$cluster_dsn" "${flags[@]}"
  series="$(xargs -P 8 -I{} curl -sf "$url/probe?target=127.0.0.1:{}" <"$work/ports" | grep -c '^tarnix_' || true)"
  sleep 45
  rss[$mode]="$(status_kb "$exporter_pid" VmRSS)"
  echo "probes of $targets targets, $mode: VmRSS $((rss[$mode] / 1024)) MiB after 45 s idle, peak $(( $(status_kb "$exporter_pid" VmHWM) / 1024 )) MiB ($series tarnix_ sample lines served)"
  stop_pid "$exporter_pid"
done
echo "held by the cached results: $(( (rss[cached] - rss[none]) / 1024 )) MiB"
