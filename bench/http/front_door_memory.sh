#!/usr/bin/env bash
# Measures the real tarnix_exporter's resident memory under connections that
# hold it without ever finishing a request: for each case, a fresh exporter
# (beside the simulated node) is started, its RSS read idle, then with the
# connections held, then AFTER seconds after they all closed.
# Usage: bench/http/front_door_memory.sh [BUILD_DIR] [CASE...]
# A case is TRANSPORT:COUNT:MODE, TRANSPORT plain or tls, MODE as
# bench/http/hostile_clients.py takes it. Default cases:
#   plain:10000:idle  tls:10000:idle  plain:3000:head:65000
# AFTER (environment, default 60) is the pause after the close.
# BUILD_DIR must hold tarnix_exporter, simnode and bench/exporter/big_scenario.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/release}"
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(plain:10000:idle tls:10000:idle plain:3000:head:65000)
after="${AFTER:-60}"
exporter="$build/tarnix_exporter/tarnix_exporter"
# shellcheck source=bench/http/lib.sh
. bench/http/lib.sh
[ "$(ulimit -n)" -ge 10240 ] || { echo "need an open files limit of 10240 or more, have $(ulimit -n)" >&2; exit 1; }

init_work_dir

# status_mib PID FIELD: status_kb in MiB, one decimal.
status_mib() { status_kb "$1" "$2" | awk '{printf "%.1f", $1 / 1024}'; }

start_node

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.crt" 2>/dev/null
printf 'tls_server_config:\n  cert_file: %s\n  key_file: %s\n' "$work/server.crt" "$work/server.key" \
  >"$work/web.yml"

for c in "${cases[@]}"; do
  transport="${c%%:*}"
  rest="${c#*:}"
  count="${rest%%:*}"
  mode="${rest#*:}"
  port="$(free_port)"
  web=() scheme=http
  if [ "$transport" = tls ]; then web=(--web.config.file="$work/web.yml"); scheme=https; fi
  # The held connections are to stay for the whole case, so the head time
  # limit is set beyond it; the connection cap is the default, 10000.
  DATA_SOURCE_NAME="exporter:bench-pw@tcp(127.0.0.1:${node_port})/information_schema" \
    "$exporter" --web.listen-address="127.0.0.1:${port}" --web.read-header-timeout=10m --log.level=error \
    "${web[@]}" 2>"$work/exporter.log" &
  exporter_pid=$!
  track_pid "$exporter_pid"
  url="$scheme://127.0.0.1:${port}"
  wait_for curl -skf "$url/roleport"
  curl -skf -o /dev/null "$url/metrics?collect[]=show_status_extended"  # warm-up, as a real exporter is
  sleep 1
  idle="$(status_mib "$exporter_pid" VmRSS)"

  rm -f "$work/clients.in" "$work/clients.out"
  mkfifo "$work/clients.in"
  python3 bench/http/hostile_clients.py "$port" "$count" "$mode" --hold 600 \
    <"$work/clients.in" >"$work/clients.out" &
  clients_pid=$!
  track_pid "$clients_pid"
  exec 3>"$work/clients.in"
  wait_for grep -q "^open" "$work/clients.out"
  sleep 3  # let the exporter read what they sent
  held_rss="$(status_mib "$exporter_pid" VmRSS)"
  peak="$(status_mib "$exporter_pid" VmHWM)"
  echo count >&3
  wait_for sh -c "test \$(wc -l <'$work/clients.out') -ge 2"
  still="$(sed -n 2p "$work/clients.out" | awk '{print $2}')"
  echo close >&3
  wait_for grep -q "^closed" "$work/clients.out"
  sleep "$after"
  after_rss="$(status_mib "$exporter_pid" VmRSS)"
  exec 3>&-
  stop_pid "$clients_pid"
  stop_pid "$exporter_pid"
  echo "case=$c connected=$(head -n 1 "$work/clients.out" | awk '{print $2}') still_open=$still" \
    "idle_rss_mib=$idle held_rss_mib=$held_rss peak_rss_mib=$peak rss_${after}s_after_close_mib=$after_rss"
done
