#!/usr/bin/env bash
# Installs what is needed, builds, and runs tarnix_exporter in front of a small
# simulated cluster on loopback: a master aggregator, a child aggregator and
# two leaves, each a simnode on its own port of 127.0.0.1 (NODE_PORT and the
# three above it; default 33061-33064), answering from examples/master.json,
# child.json and leaf.json. The exporter's connection is the master
# aggregator, so /metrics scrapes it, /discovery lists the four nodes and
# /probe?target=127.0.0.1:PORT scrapes any of them.
#   bash scripts/demo.sh [--prometheus]
# --prometheus also runs Prometheus (PROMETHEUS_LISTEN, default
# 127.0.0.1:9090) with examples/prometheus-cluster.yml and the shipped rules.
# LISTEN (default 127.0.0.1:9104) is the exporter's address. BUILD_DIR names a
# build whose binaries to run as they are, without installing or building.
# Stop it with Ctrl-C; every process it started ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/proc.sh

with_prometheus=false
for arg in "$@"; do
  case "$arg" in
    --prometheus) with_prometheus=true ;;
    *) echo "usage: bash scripts/demo.sh [--prometheus]" >&2; exit 2 ;;
  esac
done

if [ -z "${BUILD_DIR:-}" ]; then
  bash scripts/setup-deps.sh
  cmake --preset release >/dev/null
  cmake --build build/release -j "$(nproc)" --target tarnix_exporter simnode
  BUILD_DIR=build/release
fi
build="$BUILD_DIR"
require_executables "$build/simnode/simnode" "$build/tarnix_exporter/tarnix_exporter"

base="${NODE_PORT:-33061}"
ports=("$base" "$((base + 1))" "$((base + 2))" "$((base + 3))")
listen="${LISTEN:-127.0.0.1:9104}"
prometheus_listen="${PROMETHEUS_LISTEN:-127.0.0.1:9090}"

# $work, and an exit (Ctrl-C included) that ends every process started here.
init_work_dir

# The scenarios name the default ports (in role rows, the master's node list,
# events and pipelines); each run's own take their place, through tokens so
# that shifted ports cannot be replaced twice.
render() {
  sed -E -e 's/\b33061\b/@P0@/g; s/\b33062\b/@P1@/g; s/\b33063\b/@P2@/g; s/\b33064\b/@P3@/g' |
    sed -e "s/@P0@/${ports[0]}/g; s/@P1@/${ports[1]}/g; s/@P2@/${ports[2]}/g; s/@P3@/${ports[3]}/g"
}
render < examples/master.json > "$work/ma.json"
render < examples/child.json > "$work/ca.json"
render < examples/leaf.json > "$work/leaf1.json"
# The second leaf is the first on the next port.
sed -E 's/\b33063\b/33064/g' examples/leaf.json | render > "$work/leaf2.json"

names=(ma ca leaf1 leaf2)
for i in 0 1 2 3; do
  start_simnode "$work/${names[$i]}.json" "$work/${names[$i]}.log" "${ports[$i]}" ||
    { echo "simnode ${names[$i]} did not start on port ${ports[$i]}:" >&2; cat "$work/${names[$i]}.log" >&2; exit 1; }
done

# The demo credentials live only in the example scenarios; they are not a built-in default.
export DATA_SOURCE_NAME="exporter:demo-password@tcp(127.0.0.1:${ports[0]})/information_schema"
"$build/tarnix_exporter/tarnix_exporter" --web.listen-address="$listen" --collect.heartbeat &
exporter_pid=$!
track_pid "$exporter_pid"
wait_while_running "$exporter_pid" curl -sf -o /dev/null "http://${listen}/" ||
  { echo "tarnix_exporter did not start on ${listen}" >&2; exit 1; }

if $with_prometheus; then
  sed "s/tarnix-exporter:9104/${listen}/g" examples/prometheus-cluster.yml > "$work/prometheus.yml"
  cp deploy/prometheus/tarnix_rules.yml deploy/prometheus/tarnix_alerts.yml "$work/"
  prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus-data" \
    --web.listen-address="$prometheus_listen" 2> "$work/prometheus.log" &
  track_pid $!
fi

cat >&2 <<MSG

tarnix_exporter is serving on http://${listen}/ in front of a simulated cluster on 127.0.0.1:
the master aggregator on port ${ports[0]} (the exporter's own node), a child aggregator on ${ports[1]},
leaves on ${ports[2]} and ${ports[3]}.
Try:
  curl -s http://${listen}/metrics | grep '^tarnix_'
  curl -s http://${listen}/discovery
  curl -s 'http://${listen}/probe?target=127.0.0.1:${ports[2]}' | grep '^tarnix_up'
  curl -s http://${listen}/samples
  curl -s http://${listen}/cluster
  curl -s http://${listen}/roleport
MSG
if $with_prometheus; then
  cat >&2 <<MSG
Prometheus runs examples/prometheus-cluster.yml on http://${prometheus_listen}/targets
(the first scrapes within 30 s).
MSG
fi
echo "Press Ctrl-C to stop." >&2
reap_pid "$exporter_pid"
