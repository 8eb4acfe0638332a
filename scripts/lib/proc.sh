# shellcheck shell=bash
# What the bench and CI scripts need to run the exporter and the simulated node
# as child processes: free loopback ports, bounded waits, readings from /proc,
# and a clean-up that ends exactly the processes the script started.
#
# Source it after the script's `cd` to the source root:
#   . scripts/lib/proc.sh
#   init_work_dir                 # $work, removed on exit with the tracked processes
#   wait_tries=300 wait_every=0.2 # only where the default bound (30 s) does not fit
# Every function is safe under `set -euo pipefail`; a failure is a non-zero
# return, which ends a caller running with `set -e`.

# wait_for's bound: wait_tries attempts, wait_every seconds apart. Set once
# per script, so that start_simnode's wait keeps the script's bound as well.
wait_tries=600
wait_every=0.05

# The PIDs of the processes this script started and has not yet reaped.
tracked_pids=()

# Prints a TCP port of 127.0.0.1 free at the moment.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for CMD...: runs CMD, output discarded, until it succeeds, for at most
# $wait_tries attempts $wait_every seconds apart.
wait_for() {
  local _
  for _ in $(seq 1 "$wait_tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep "$wait_every"
  done
  echo "timed out waiting for: $*" >&2
  return 1
}

# wait_while_running PID CMD...: as wait_for, but gives up at once when the
# process PID has ended: what it waits for will not come then.
wait_while_running() {
  local pid="$1" _
  shift
  for _ in $(seq 1 "$wait_tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    proc_running "$pid" || { echo "process $pid ended while waiting for: $*" >&2; return 1; }
    sleep "$wait_every"
  done
  echo "timed out waiting for: $*" >&2
  return 1
}

# status_kb PID FIELD: a field of /proc/PID/status, in kB for the Vm ones
# (status_kb PID VmRSS), a count for others (status_kb PID Threads).
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# cpu_ticks PID: the CPU time the process has had so far (utime + stime from
# /proc/PID/stat), in clock ticks (getconf CLK_TCK a second).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# require_executables FILE...: ends the script, naming the first missing one,
# unless every FILE is an executable.
require_executables() {
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
  done
}

track_pid() { tracked_pids+=("$1"); }

# A reaped process's PID may go to another process: it leaves the list then.
untrack_pid() {
  local p keep=()
  for p in "${tracked_pids[@]}"; do
    [ "$p" = "$1" ] || keep+=("$p")
  done
  tracked_pids=("${keep[@]}")
}

# stop_pid PID: ends a process the script started, reaps it and untracks it.
# An empty PID (nothing running) is nothing to do.
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  finish_pid "$1"
  untrack_pid "$1"
}

# proc_running PID: true while the process exists and is not a zombie.
proc_running() {
  local state
  state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null)" || return 1
  [ "${state%% *}" != Z ]
}

# catches_term PID: true when the process takes SIGTERM in hand: a handler,
# or the signal blocked (read with sigwait or a signalfd) or ignored.
catches_term() {
  local masks m
  masks="$(awk '$1 == "SigCgt:" || $1 == "SigBlk:" || $1 == "SigIgn:" {print $2}' "/proc/$1/status" 2>/dev/null)" ||
    return 1
  for m in $masks; do
    if (( (16#$m >> 14) & 1 )); then return 0; fi
  done
  return 1
}

# finish_pid PID: reaps a process already sent SIGTERM. A background job
# signalled between its fork and its exec can lose the signal (the forked
# shell still holds the script's traps, and resetting them drops a pending
# one), and would then run to its natural end. A process that does not catch
# SIGTERM and still runs cannot have had it, so it gets it again; one that
# catches it (an exporter stopping in order, for which a second signal means
# "at once") gets it again only after 10 s; after 20 s it is killed.
finish_pid() {
  local i
  for ((i = 1; i <= 400; i++)); do
    proc_running "$1" || break
    sleep 0.05
    if ! catches_term "$1" || [ "$i" -eq 200 ]; then kill "$1" 2>/dev/null || break; fi
  done
  if proc_running "$1"; then kill -KILL "$1" 2>/dev/null || true; fi
  wait "$1" 2>/dev/null || true
}

# reap_pid PID: waits for a process the script started to end by itself,
# untracks it, and returns its exit status.
reap_pid() {
  local rc=0
  wait "$1" || rc=$?
  untrack_pid "$1"
  return "$rc"
}

# The EXIT trap init_work_dir installs. The newest process is ended first, so
# that an exporter goes before the node it reads from; all are signalled
# before any is waited for, so that their shut-downs overlap.
proc_cleanup() {
  local i p
  for ((i = ${#tracked_pids[@]} - 1; i >= 0; i--)); do
    kill "${tracked_pids[i]}" 2>/dev/null || true
  done
  for p in "${tracked_pids[@]}"; do
    finish_pid "$p"
  done
  tracked_pids=()
  if [ -n "${work:-}" ]; then rm -rf "$work"; fi
}

# init_work_dir: sets $work to a fresh temporary directory, and has the
# script's exit end the tracked processes and remove it. An interrupted or
# terminated script exits at once (status 130) through that clean-up,
# instead of carrying on without its processes.
init_work_dir() {
  work="$(mktemp -d)"
  trap proc_cleanup EXIT
  trap 'exit 130' INT TERM
}

# start_simnode SCENARIO LOG [PORT]: starts $build/simnode/simnode on 127.0.0.1,
# on PORT or else a port of its choosing, with the scenario file SCENARIO, its
# stderr to LOG; tracks it, waits until it listens (not past its end: a port
# already taken ends it), and sets node_pid and node_port.
# shellcheck disable=SC2034  # node_port is the caller's
start_simnode() {
  "${build:?}/simnode/simnode" --scenario "$1" --port "${3:-0}" --bind 127.0.0.1 2>"$2" &
  node_pid=$!
  track_pid "$node_pid"
  wait_while_running "$node_pid" grep -q "listening on" "$2" || return 1
  node_port="$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$2")"
}

# start_sim_cluster BINARY NODES OUT: starts the simulated cluster BINARY
# (bench/cluster/sim_cluster) with NODES nodes, its stdout to OUT and its
# stderr beside it (OUT.err); tracks it, waits until it is ready (not past
# its end), and sets cluster_pid, cluster_user, cluster_password and the
# ports of its master aggregator and first leaf, cluster_master_port and
# cluster_leaf_port.
# shellcheck disable=SC2034  # the cluster_* values are the caller's
start_sim_cluster() {
  "$1" "$2" >"$3" 2>"$3.err" &
  cluster_pid=$!
  track_pid "$cluster_pid"
  wait_while_running "$cluster_pid" grep -q '^ready' "$3" || return 1
  cluster_user="$(awk '$1 == "user" {print $2}' "$3")"
  cluster_password="$(awk '$1 == "password" {print $2}' "$3")"
  cluster_master_port="$(awk '$1 == "node" && $2 == "MA" {print $3; exit}' "$3")"
  cluster_leaf_port="$(awk '$1 == "node" && $2 == "LEAF" {print $3; exit}' "$3")"
}
