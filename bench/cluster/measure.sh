#!/usr/bin/env bash
# One exporter probing a simulated cluster: NODES nodes (a master aggregator,
# a child aggregator, leaves) in one sim_cluster process, each probed once
# every INTERVAL seconds (default 1) for SECONDS seconds through /probe, the
# targets the cluster lists.
# Reports for the exporter process: CPU per probe (utime+stime from
# /proc/<pid>/stat over the run), peak resident memory (VmHWM), threads
# (the most seen in samples every 20 ms, and at the end), the answers by
# status, and the connections the nodes still hold once the run is over.
# Then, for one leaf, the CPU of sequential probes against that of
# sequential /metrics requests of a second exporter whose own node it is.
# Usage: bench/cluster/measure.sh [BUILD_DIR] [NODES] [SECONDS] [INTERVAL]
# BUILD_DIR must hold tarnix_exporter and bench/cluster/sim_cluster
# (build them with: ninja -C BUILD_DIR tarnix_exporter sim_cluster_bench).
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/release}"
nodes="${2:-100}"
seconds="${3:-60}"
interval="${4:-1}"
exporter="$build/tarnix_exporter/tarnix_exporter"
cluster="$build/bench/cluster/sim_cluster"
# shellcheck source=scripts/lib/proc.sh
. scripts/lib/proc.sh
require_executables "$exporter" "$cluster"
wait_tries=200  # 10 s

init_work_dir
ticks_per_s="$(getconf CLK_TCK)"

start_sim_cluster "$cluster" "$nodes" "$work/cluster.out" ||
  { echo "the simulated cluster did not start: $(cat "$work/cluster.out.err")" >&2; exit 1; }
user="$cluster_user"
password="$cluster_password"
master_port="$cluster_master_port"
leaf_port="$cluster_leaf_port"
awk '$1 == "node" {print "127.0.0.1:" $3}' "$work/cluster.out" >"$work/targets"

# start_exporter NODE_PORT: starts an exporter whose connection is that node;
# sets exporter_pid and url.
start_exporter() {
  local port
  port="$(free_port)"
  DATA_SOURCE_NAME="${user}:${password}@tcp(127.0.0.1:$1)/information_schema" \
    "$exporter" --web.listen-address="127.0.0.1:${port}" --log.level=error \
    --config.my-cnf="$work/none.cnf" 2>>"$work/exporter.log" &
  exporter_pid=$!
  track_pid "$exporter_pid"
  url="http://127.0.0.1:${port}"
  wait_for curl -sf "$url/roleport"
}

start_exporter "$master_port"
curl -sf "$url/probe?target=127.0.0.1:${leaf_port}" >/dev/null  # reads the node list
idle_kb="$(status_kb "$exporter_pid" VmRSS)"

# The load: every target once an interval, spread over the interval, from a
# thread pool so that a slow answer does not delay the others.
python3 - "$url" "$work/targets" "$seconds" "$exporter_pid" "$interval" >"$work/load.out" <<'PY' &
import collections, concurrent.futures, sys, threading, time, urllib.error, urllib.request
url, targets_file, seconds, pid, interval = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
targets = [t.strip() for t in open(targets_file) if t.strip()]
codes = collections.Counter()
lock = threading.Lock()
max_threads = 0
def probe(target):
    try:
        with urllib.request.urlopen(f"{url}/probe?target={target}", timeout=10) as r:
            body = r.read()
            code = r.status if b"\ntarnix_up 1\n" in body else "200 with tarnix_up 0"
    except urllib.error.HTTPError as e:
        code = e.code
    except Exception as e:
        code = type(e).__name__
    with lock:
        codes[code] += 1
done = threading.Event()
def watch_threads():
    global max_threads
    while not done.wait(0.02):
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("Threads:"):
                max_threads = max(max_threads, int(line.split()[1]))
watcher = threading.Thread(target=watch_threads)
watcher.start()
start = time.monotonic()
with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
    for round in range(seconds // interval):
        for i, target in enumerate(targets):
            due = start + (round + i / len(targets)) * interval
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            pool.submit(probe, target)
done.set()
watcher.join()
print("answers", dict(codes))
print("max_threads", max_threads)
PY
load_pid=$!
track_pid "$load_pid"
read -r before_user before_system < <(awk '{print $14, $15}' "/proc/$exporter_pid/stat")
reap_pid "$load_pid"
read -r after_user after_system < <(awk '{print $14, $15}' "/proc/$exporter_pid/stat")
before=$((before_user + before_system))
after=$((after_user + after_system))
probes=$((nodes * (seconds / interval)))
sleep 1
kill -USR1 "$cluster_pid"
wait_for grep -q '^open connections' "$work/cluster.out"

echo "nodes=$nodes seconds=$seconds interval=$interval probes=$probes"
cat "$work/load.out"
awk -v t=$((after - before)) -v u=$((after_user - before_user)) -v n="$probes" -v hz="$ticks_per_s" \
  -v s="$seconds" 'BEGIN {
  printf "cpu per probe: %.2f ms (user %.2f, system %.2f; %.1f s over the run, %.0f%% of one core)\n",
    t * 1000 / hz / n, u * 1000 / hz / n, (t - u) * 1000 / hz / n, t / hz, t * 100 / hz / s }'
echo "rss idle: $((idle_kb / 1024)) MiB, peak (VmHWM): $(( $(status_kb "$exporter_pid" VmHWM) / 1024 )) MiB"
echo "threads at the end: $(status_kb "$exporter_pid" Threads)"
grep '^open connections' "$work/cluster.out" | tail -1 | sed 's/^/node-side /'

# The same leaf: sequential probes of it, then sequential /metrics requests
# of an exporter whose own node it is.
n=300
before="$(cpu_ticks "$exporter_pid")"
for _ in $(seq 1 "$n"); do curl -sf "$url/probe?target=127.0.0.1:${leaf_port}" >/dev/null; done
after="$(cpu_ticks "$exporter_pid")"
probe_ticks=$((after - before))
start_exporter "$leaf_port"
curl -sf "$url/metrics" >/dev/null
before="$(cpu_ticks "$exporter_pid")"
for _ in $(seq 1 "$n"); do curl -sf "$url/metrics" >/dev/null; done
after="$(cpu_ticks "$exporter_pid")"
metrics_ticks=$((after - before))
awk -v p="$probe_ticks" -v m="$metrics_ticks" -v n="$n" -v hz="$ticks_per_s" 'BEGIN {
  printf "one leaf, %d requests each: probe %.2f ms, /metrics %.2f ms, ratio %.2f\n",
    n, p * 1000 / hz / n, m * 1000 / hz / n, (m > 0 ? p / m : 0) }'
