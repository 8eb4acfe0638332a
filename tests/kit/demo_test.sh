#!/usr/bin/env bash
# Runs scripts/demo.sh on the built binaries and walks the cluster path the
# README shows: /discovery lists the four simulated nodes, all on loopback,
# each with its own port and type; /probe of each answers tarnix_up 1 with
# the node's own role and port; the demo's scenarios name no address outside
# 127.0.0.0/8. Then the demo is stopped and must leave nothing listening.
#   demo_test.sh <source dir> <build dir>
set -euo pipefail
src="$1"
build="$2"
dir="$(mktemp -d)"
demo_pid=""
cleanup() {
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "demo test: $*" >&2; [ -f "$dir/demo.log" ] && tail -n 40 "$dir/demo.log" >&2; exit 1; }

# Addresses in quotes, with or without a port: the scenarios' node lists,
# events and pipeline hosts.
outside="$(grep -EHno '"([0-9]{1,3}\.){3}[0-9]{1,3}(:[0-9]+)?"' "$src"/examples/*.json | grep -v ':"127\.' || true)"
[ -z "$outside" ] || fail "the demo's scenarios name addresses outside loopback:
$outside"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Five ports: the four nodes' in a row and the exporter's, below the range
# the kernel hands out to outgoing connections (a port such a connection
# holds cannot be listened on, and no probe shows it). Once more on other
# ports if one was taken all the same.
ephemeral_low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
start_demo() {
  local base="" try
  for _ in $(seq 20); do
    try=$((10000 + RANDOM % (ephemeral_low - 10010)))
    if ! listening "$try" && ! listening $((try + 1)) && ! listening $((try + 2)) && ! listening $((try + 3)) &&
       ! listening $((try + 4)); then
      base="$try"
      break
    fi
  done
  [ -n "$base" ] || fail "no free ports"
  node_port="$base"
  listen="127.0.0.1:$((base + 4))"
  BUILD_DIR="$build" NODE_PORT="$node_port" LISTEN="$listen" bash "$src/scripts/demo.sh" > "$dir/demo.log" 2>&1 &
  demo_pid=$!
  for _ in $(seq 300); do
    grep -q 'Press Ctrl-C to stop' "$dir/demo.log" && return 0
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$demo_pid" 2>/dev/null || true
  wait "$demo_pid" 2>/dev/null || true
  demo_pid=""
  return 1
}
start_demo || { grep -q 'Address already in use' "$dir/demo.log" && start_demo; } ||
  fail "the demo did not come up"
base="$node_port"

discovery="$(curl -sf --max-time 10 "http://$listen/discovery")" || fail "/discovery did not answer"
targets="$(grep -o '"targets":\["[^"]*"\]' <<<"$discovery" | sed 's/"targets":\["\(.*\)"\]/\1/')"
types="$(grep -o '"__meta_tarnix_node_type":"[A-Z]*"' <<<"$discovery" | sed 's/.*:"\(.*\)"/\1/')"
[ "$targets" = "127.0.0.1:$base
127.0.0.1:$((base + 1))
127.0.0.1:$((base + 2))
127.0.0.1:$((base + 3))" ] || fail "/discovery lists: $discovery"
[ "$(echo $types)" = "MA CA LEAF LEAF" ] || fail "/discovery types: $discovery"

expected_roles=("ma:$base" "ca:$((base + 1))" "leaf:$((base + 2))" "leaf:$((base + 3))")
i=0
for target in $targets; do
  curl -sf --max-time 10 -D "$dir/head" -o "$dir/body" "http://$listen/probe?target=$target" ||
    fail "/probe?target=$target did not answer 200"
  grep -qx 'tarnix_up 1' "$dir/body" || fail "/probe?target=$target: $(grep '^tarnix_up' "$dir/body")"
  grep -qx 'tarnix_exporter_last_scrape_error 0' "$dir/body" || fail "/probe?target=$target had a scrape error"
  role="$(tr -d '\r' < "$dir/head" | sed -n 's/^[Xx]-[Tt]arnix-[Rr]ole-[Pp]ort: //p')"
  [ "$role" = "${expected_roles[$i]}" ] || fail "/probe?target=$target answers as $role, not ${expected_roles[$i]}"
  i=$((i + 1))
done
curl -sf --max-time 10 -o "$dir/metrics" "http://$listen/metrics" || fail "/metrics did not answer 200"
grep -qx 'tarnix_up 1' "$dir/metrics" || fail "/metrics lacks tarnix_up 1"

kill "$demo_pid"
wait "$demo_pid" 2>/dev/null || true
demo_pid=""
for port in "$base" $((base + 1)) $((base + 2)) $((base + 3)) $((base + 4)); do
  listening "$port" && fail "port $port still listened on after the demo stopped"
done
echo "demo test: 4 nodes found and probed through $listen"
