# Shared by the scripts of bench/http: sourced after `cd` to the source root,
# with $build set. Gives free_port, wait_for, status_kb and start_node, which
# starts the simulated node with 2,000 status rows in $work and sets
# node_pid and node_port.

for f in "$build/tarnix_exporter/tarnix_exporter" "$build/simnode/simnode" "$build/bench/exporter/big_scenario"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Runs "$@" every 50 ms until it succeeds, for 30 s at most.
wait_for() {
  for _ in $(seq 1 600); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for: $*" >&2
  return 1
}

# A field of /proc/PID/status, in kB: status_kb PID VmRSS
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

start_node() {
  "$build/bench/exporter/big_scenario" 0 2000 exporter bench-pw >"$work/node.json"
  "$build/simnode/simnode" --scenario "$work/node.json" --port 0 2>"$work/node.log" &
  node_pid=$!
  wait_for grep -q "listening on" "$work/node.log"
  node_port="$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$work/node.log")"
}
