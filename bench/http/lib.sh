# shellcheck shell=bash
# Shared by the scripts of bench/http: sourced after `cd` to the source root,
# with $build set. Gives what scripts/lib/proc.sh gives (with its default wait
# bound, 30 s), and start_node, which starts the simulated node with 2,000
# status rows in $work and sets node_pid and node_port.

# shellcheck source=scripts/lib/proc.sh
. scripts/lib/proc.sh
require_executables "$build/tarnix_exporter/tarnix_exporter" "$build/simnode/simnode" \
  "$build/bench/exporter/big_scenario"
ulimit -n "$(ulimit -Hn)"

start_node() {
  "$build/bench/exporter/big_scenario" 0 2000 exporter bench-pw >"$work/node.json"
  start_simnode "$work/node.json" "$work/node.log"
}
