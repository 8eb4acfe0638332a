#!/usr/bin/env bash
# Installs what is needed, builds, and runs tarnix_exporter against the bundled
# simulated node (a master aggregator answering from examples/master.json).
# Stop it with Ctrl-C; both processes end with the script.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)" --target tarnix_exporter simnode

node_port="${NODE_PORT:-33061}"
listen="${LISTEN:-127.0.0.1:9104}"

build/release/simnode/simnode --scenario examples/master.json --port "$node_port" &
node_pid=$!
exporter_pid=""
cleanup() {
  [ -n "$exporter_pid" ] && kill "$exporter_pid" 2>/dev/null || true
  kill "$node_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# The demo credentials live only in the example scenario; they are not a built-in default.
export DATA_SOURCE_NAME="exporter:demo-password@tcp(127.0.0.1:${node_port})/information_schema"
build/release/tarnix_exporter/tarnix_exporter --web.listen-address="$listen" &
exporter_pid=$!

cat >&2 <<MSG

tarnix_exporter is serving on http://${listen}/ against a simulated master aggregator.
Try:
  curl -s http://${listen}/metrics | grep '^tarnix_'
  curl -s http://${listen}/samples
  curl -s http://${listen}/cluster
  curl -s http://${listen}/roleport
Press Ctrl-C to stop.
MSG
wait "$exporter_pid"
