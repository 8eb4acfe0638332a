#!/usr/bin/env bash
# Fails when a /metrics or /probe request of the release exporter costs more than 5 %
# more instructions than bench/perf_baseline.txt says. Instructions, counted by
# callgrind, do not depend on how loaded the machine is, so the guard holds on
# the shared build machines and in CI, where CPU times would not.
#
# Four cases, each a fresh exporter under callgrind against the simulated node
# (big_scenario data, as bench/exporter/measure.sh uses):
#   small: 2,000 status rows, one scraper (collect[]=show_status_extended)
#   rows:  20,000 status rows, the same scraper
#   cached-small, cached-rows: the same requests served from the result
#          cache (--collect.min-interval=show_status_extended=1h): the first
#          warm-up request fills it, and no refresh is due while measuring
#   probe: /probe?target= of a leaf of a simulated cluster of four nodes
#          (bench/cluster/sim_cluster), through the exporter of its master
#          aggregator: a connect, a login and the leaf's scrapers each time
# Start-up and the first requests (connections, caches filled once) are left
# out: the counters are zeroed after two warm-up requests, then REQUESTS
# requests are sent and the counters dumped (callgrind_control), so the figure
# is what a request costs in service.
#
# Usage: scripts/perf-guard.sh [BUILD_DIR] [--update] [--keep=DIR]
#                                                       (default build/release)
#   --update    rewrite the baseline with the figures measured now, for a rise
#               that is intended (commit the file with the change that causes it)
#   --keep=DIR  copy each case's callgrind dump to DIR/NAME.callgrind, for
#               callgrind_annotate (the work directory goes on exit)
# Exits 1 on a rise over the limit, and non-zero with the reason when it
# cannot measure.
# Needs valgrind (apt-get install valgrind), curl and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

build="build/release"
update=0
keep=""
for arg in "$@"; do
  case "$arg" in
    --update) update=1 ;;
    --keep=*) keep="${arg#--keep=}"; mkdir -p "$keep" ;;
    -*) echo "unknown option $arg; usage: scripts/perf-guard.sh [BUILD_DIR] [--update] [--keep=DIR]" >&2; exit 2 ;;
    *) build="$arg" ;;
  esac
done
baseline="bench/perf_baseline.txt"
limit_percent=5
requests=3
for tool in valgrind callgrind_control curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (bash scripts/setup-deps.sh installs it)" >&2; exit 2; }
done
cmake --build "$build" --target tarnix_exporter simnode big_scenario sim_cluster_bench >/dev/null
exporter="$build/tarnix_exporter/tarnix_exporter"
generator="$build/bench/exporter/big_scenario"
cluster="$build/bench/cluster/sim_cluster"
# shellcheck source=scripts/lib/proc.sh
. scripts/lib/proc.sh
wait_tries=300 wait_every=0.2  # 60 s: the exporter starts slowly under valgrind

init_work_dir

# measure NAME STATUS_ROWS QUERY [EXPORTER_FLAG...]: sets measured[NAME] to the
# instructions of one request. Runs in this shell, not a subshell, so that the
# clean-up sees its processes and a failure stops the script.
declare -A measured
measure() {
  local name="$1" status_rows="$2" query="$3"
  shift 3
  "$generator" 0 "$status_rows" exporter guard-pw >"$work/$name.json"
  start_simnode "$work/$name.json" "$work/$name.node.log"
  start_under_callgrind "$name" "exporter:guard-pw@tcp(127.0.0.1:${node_port})/information_schema" "$@"
  local url="http://127.0.0.1:${port}/metrics${query}"

  # A request that failed against the node would be cheap and pass unnoticed:
  # the warm-up answer must carry a series per status row.
  local series
  series="$(curl -sf --max-time 300 "$url" | grep -c '^tarnix_status_' || true)"
  [ "$series" -ge "$status_rows" ] ||
    warm_up_failed "$name" "the answer has $series status series, expected $status_rows"
  count_requests "$name" "$url"
  stop_pid "$node_pid"
}

# start_under_callgrind NAME DSN [EXPORTER_FLAG...]: starts the exporter under
# callgrind on a free port; sets exporter_pid and port.
start_under_callgrind() {
  local name="$1" dsn="$2"
  shift 2
  port="$(free_port)"
  DATA_SOURCE_NAME="$dsn" valgrind --tool=callgrind --callgrind-out-file="$work/$name.out" \
    "$exporter" --web.listen-address="127.0.0.1:${port}" --log.level=error "$@" 2>"$work/$name.exporter.log" &
  exporter_pid=$!
  track_pid "$exporter_pid"
  wait_for curl -sf "http://127.0.0.1:${port}/roleport"
}

# measure_probe NAME NODES: sets measured[NAME] to the instructions of one
# probe of a leaf of a simulated cluster of NODES nodes.
measure_probe() {
  local name="$1" nodes="$2"
  start_sim_cluster "$cluster" "$nodes" "$work/$name.cluster.out" ||
    { echo "$name: the simulated cluster did not start: $(cat "$work/$name.cluster.out.err")" >&2; exit 2; }
  start_under_callgrind "$name" \
    "${cluster_user}:${cluster_password}@tcp(127.0.0.1:${cluster_master_port})/information_schema"
  local url="http://127.0.0.1:${port}/probe?target=127.0.0.1:${cluster_leaf_port}"

  # As above: a probe that did not reach the leaf would be cheap.
  curl -sf --max-time 300 "$url" | grep -q '^tarnix_up 1$' ||
    warm_up_failed "$name" "the probe of 127.0.0.1:${cluster_leaf_port} did not answer tarnix_up 1"
  count_requests "$name" "$url"
  stop_pid "$cluster_pid"
}

# warm_up_failed NAME WHY: ends the script, with the exporter's log, when
# the first answer shows that a request did not do its work.
warm_up_failed() {
  echo "$1: $2; exporter log:" >&2
  cat "$work/$1.exporter.log" >&2
  exit 2
}

# count_requests NAME URL: sends URL one more warm-up request, zeroes the
# counters of the exporter under callgrind, sends REQUESTS requests to URL,
# dumps the counters, stops the exporter and sets measured[NAME] to the
# instructions of one request.
count_requests() {
  local name="$1" url="$2"
  curl -sf --max-time 300 -o /dev/null "$url"

  callgrind_control --zero "$exporter_pid" >>"$work/$name.control.log" 2>&1
  for _ in $(seq 1 "$requests"); do
    curl -sf --max-time 300 -o /dev/null "$url"
  done
  callgrind_control --dump "$exporter_pid" >>"$work/$name.control.log" 2>&1

  local dumps=("$work/$name.out".*)
  if [ "${#dumps[@]}" -ne 1 ] || [ ! -f "${dumps[0]}" ]; then
    echo "$name: expected one callgrind dump, found: ${dumps[*]}" >&2
    exit 2
  fi
  local total
  total="$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "${dumps[0]}")"
  [ -n "$total" ] || { echo "$name: no summary in ${dumps[0]}" >&2; exit 2; }
  [ -z "$keep" ] || cp "${dumps[0]}" "$keep/$name.callgrind"

  stop_pid "$exporter_pid"
  measured[$name]=$((total / requests))
}

cases=(small rows cached-small cached-rows probe)
measure small 2000 "?collect[]=show_status_extended"
measure rows 20000 "?collect[]=show_status_extended"
measure cached-small 2000 "?collect[]=show_status_extended" --collect.min-interval=show_status_extended=1h
measure cached-rows 20000 "?collect[]=show_status_extended" --collect.min-interval=show_status_extended=1h
measure_probe probe 4

if [ "$update" -eq 1 ]; then
  {
    echo "# Instructions per /metrics or /probe request of the release exporter, counted by"
    echo "# callgrind: scripts/perf-guard.sh fails when one rises more than ${limit_percent} % above"
    echo "# its figure here. Made by: bash scripts/perf-guard.sh --update"
    echo "# on $(date -u +%Y-%m-%d), with $(valgrind --version) and $(c++ --version | head -n 1);"
    echo "# another compiler or library version moves the counts: remake the file then."
    echo "# case  instructions_per_request"
    for name in "${cases[@]}"; do echo "$name ${measured[$name]}"; done
  } >"$baseline"
  echo "baseline written to $baseline:"
  for name in "${cases[@]}"; do echo "  $name ${measured[$name]}"; done
  exit 0
fi

[ -f "$baseline" ] || { echo "no $baseline: make it with: bash scripts/perf-guard.sh --update" >&2; exit 2; }
failed=0
for name in "${cases[@]}"; do
  base="$(awk -v n="$name" '$1 == n {print $2}' "$baseline")"
  if [ -z "$base" ]; then
    echo "$name: no figure in $baseline: make it with: bash scripts/perf-guard.sh --update" >&2
    failed=1
    continue
  fi
  now="${measured[$name]}"
  change="$(awk -v a="$now" -v b="$base" 'BEGIN { printf "%+.1f", 100 * (a - b) / b }')"
  verdict="ok"
  if [ "$((now * 100))" -gt "$((base * (100 + limit_percent)))" ]; then
    verdict="FAIL: over +${limit_percent} %"
    failed=1
  fi
  printf '%-12s instructions per request: %d now, %d baseline (%s %%): %s\n' \
    "$name" "$now" "$base" "$change" "$verdict"
done
if [ "$failed" -ne 0 ]; then
  echo "a request costs more instructions than $baseline allows. If the rise is intended," \
       "update the baseline with: bash scripts/perf-guard.sh${1:+ $build} --update, and commit it" >&2
  exit 1
fi
