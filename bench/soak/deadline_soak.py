#!/usr/bin/env python3
"""Soak: scrapes at a steady rate against a simulated master whose node hangs
one statement in fifty, each scrape carrying a 2-second timeout header.

Reports the exporter's RSS, open descriptors and threads, and the node
connections it holds, at the start, every minute and at the end: all of them
should stay flat. Everything runs on 127.0.0.1; both processes are started
here and stopped by their PIDs.

    bench/soak/deadline_soak.py --build build/release             # 10 minutes at 10/s
    bench/soak/deadline_soak.py --build build/release --seconds 60
"""
import argparse
import concurrent.futures
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HANG_EVERY = 50


def scenario_with_hangs(path, executions):
    """Every result rule answers as written, except that each 50th execution
    (at a different offset per rule) hangs until it is killed."""
    with open(path) as f:
        scenario = json.load(f)
    for i, rule in enumerate(scenario["statements"]):
        if "columns" not in rule:
            continue
        response = {k: rule.pop(k) for k in list(rule) if k not in ("exact", "pattern")}
        sequence = []
        for n in range(executions):
            step = dict(response)
            if (n + i) % HANG_EVERY == HANG_EVERY - 1:
                step["hang"] = True
            sequence.append(step)
        sequence.append(dict(response))  # the last one repeats past the run
        rule["sequence"] = sequence
    return scenario


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_figures(pid):
    rss_kb = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss_kb = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss_kb, fds, threads


def node_connections(node_port):
    """Established TCP connections to the node's port (one end each)."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{node_port} )"],
                         capture_output=True, text=True, check=False).stdout
    return len([l for l in out.splitlines() if l.strip()])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--rate", type=float, default=10.0)
    ap.add_argument("--scenario", default="tests/scenarios/master.json")
    args = ap.parse_args()

    executions = int(args.seconds * args.rate) + 100
    tmp = tempfile.mkdtemp(prefix="deadline-soak-")
    scenario_file = os.path.join(tmp, "scenario.json")
    with open(scenario_file, "w") as f:
        json.dump(scenario_with_hangs(args.scenario, executions), f)

    node = subprocess.Popen([os.path.join(args.build, "simnode/simnode"), "--scenario", scenario_file,
                             "--port", "0"], stderr=subprocess.PIPE, text=True)
    line = node.stderr.readline()
    m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
    if not m:
        node.kill()
        sys.exit("simnode did not start: " + line)
    node_port = int(m.group(1))
    threading.Thread(target=lambda: node.stderr.read(), daemon=True).start()

    port = free_port()
    env = {"PATH": os.environ.get("PATH", ""),
           "DATA_SOURCE_NAME": f"exporter:secret@tcp(127.0.0.1:{node_port})/information_schema"}
    exporter = subprocess.Popen([os.path.join(args.build, "tarnix_exporter/tarnix_exporter"),
                                 f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
                                env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "exporter.log"), "w"))
    url = f"http://127.0.0.1:{port}/metrics"
    for _ in range(100):
        try:
            urllib.request.urlopen(url + "?collect[]=", timeout=2).read()
            break
        except OSError:
            time.sleep(0.05)

    stats = {"ok": 0, "failed": 0, "slowest": 0.0}
    lock = threading.Lock()

    def scrape():
        start = time.monotonic()
        try:
            req = urllib.request.Request(url, headers={"X-Prometheus-Scrape-Timeout-Seconds": "2"})
            urllib.request.urlopen(req, timeout=5).read()
            ok = True
        except OSError:
            ok = False
        took = time.monotonic() - start
        with lock:
            stats["ok" if ok else "failed"] += 1
            stats["slowest"] = max(stats["slowest"], took)

    rows = []

    def record(label):
        rss, fds, threads = proc_figures(exporter.pid)
        rows.append((label, rss, fds, threads, node_connections(node_port)))
        print(f"{label:>8}  rss {rss} kB  fds {fds}  threads {threads}  node connections {rows[-1][4]}",
              flush=True)

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=64) as pool:
            # Warm up for 10 s (or a tenth of a short run) before the start figures.
            warm = min(10.0, args.seconds / 10)
            begin = time.monotonic()
            n = 0
            while time.monotonic() - begin < warm:
                pool.submit(scrape)
                n += 1
                time.sleep(max(0.0, begin + n / args.rate - time.monotonic()))
            time.sleep(2.5)  # let the warm-up's hung scrapes end
            record("start")
            begin = time.monotonic()
            n = 0
            next_mark = 60
            while time.monotonic() - begin < args.seconds:
                pool.submit(scrape)
                n += 1
                if time.monotonic() - begin >= next_mark:
                    record(f"{next_mark}s")
                    next_mark += 60
                time.sleep(max(0.0, begin + n / args.rate - time.monotonic()))
        time.sleep(2.5)  # the last hung scrapes end at their deadline
        record("end")
        print(f"scrapes: {stats['ok']} answered, {stats['failed']} failed, slowest {stats['slowest']:.3f} s")
    finally:
        for p in (exporter, node):
            p.send_signal(signal.SIGTERM)
        for p in (exporter, node):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    main()
