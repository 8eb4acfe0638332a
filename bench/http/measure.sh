#!/usr/bin/env bash
# Measures the real tarnix_exporter with 10,000 stalled connections (each sent
# a partial request line and nothing more) held open beside it: the time of a
# normal scrape before and while they are held, and the exporter's resident
# memory and threads while they are held.
# Usage: bench/http/measure.sh [BUILD_DIR] [STALLED] [SCRAPES]
# BUILD_DIR must hold tarnix_exporter, simnode and bench/exporter/big_scenario.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/release}"
stalled="${2:-10000}"
scrapes="${3:-20}"
exporter="$build/tarnix_exporter/tarnix_exporter"
# shellcheck source=bench/http/lib.sh
. bench/http/lib.sh

init_work_dir

# Median of SCRAPES scrape times, in milliseconds.
scrape_ms() {
  for _ in $(seq 1 "$scrapes"); do
    curl -sf -o /dev/null -w '%{time_total}\n' --max-time 30 "$url/metrics?collect[]=show_status_extended"
  done | sort -n | awk '{t[NR] = $1} END {printf "%.1f", t[int((NR + 1) / 2)] * 1000}'
}

start_node

port="$(free_port)"
# The stalled connections are to stay for the whole measurement, so the head
# time limit is set beyond it; the connection cap is the default, 10000.
DATA_SOURCE_NAME="exporter:bench-pw@tcp(127.0.0.1:${node_port})/information_schema" \
  "$exporter" --web.listen-address="127.0.0.1:${port}" --web.read-header-timeout=10m --log.level=error \
  2>"$work/exporter.log" &
exporter_pid=$!
track_pid "$exporter_pid"
url="http://127.0.0.1:${port}"
wait_for curl -sf "$url/roleport"
curl -sf -o /dev/null "$url/metrics?collect[]=show_status_extended"  # warm-up

unloaded="$(scrape_ms)"
idle_rss="$(status_kb "$exporter_pid" VmRSS)"

mkfifo "$work/clients.in"
python3 bench/http/hostile_clients.py "$port" "$stalled" head:9 --hold 300 <"$work/clients.in" >"$work/clients.out" &
clients_pid=$!
track_pid "$clients_pid"
exec 3>"$work/clients.in"
wait_for grep -q "^open" "$work/clients.out"
sleep 1
loaded="$(scrape_ms)"
rss="$(status_kb "$exporter_pid" VmRSS)"
hwm="$(status_kb "$exporter_pid" VmHWM)"
threads="$(status_kb "$exporter_pid" Threads)"
fds="$(ls "/proc/$exporter_pid/fd" | wc -l)"
echo count >&3
wait_for sh -c "test \$(wc -l <'$work/clients.out') -ge 2"
held="$(tail -n 1 "$work/clients.out" | awk '{print $2}')"
exec 3>&-
reap_pid "$clients_pid" 2>/dev/null || true

awk -v s="$stalled" -v h="$held" -v u="$unloaded" -v l="$loaded" -v i="$idle_rss" -v r="$rss" -v m="$hwm" \
    -v t="$threads" -v f="$fds" 'BEGIN {
  printf "stalled=%d still_open=%d exporter_fds=%d scrape_ms_unloaded=%s scrape_ms_loaded=%s idle_rss_mib=%.1f rss_mib=%.1f peak_rss_mib=%.1f threads=%d\n",
         s, h, f, u, l, i / 1024.0, r / 1024.0, m / 1024.0, t
}'
