#!/usr/bin/env bash
# scripts/lib/proc.sh as the bench and CI scripts use it, each case a script of
# its own under `set -euo pipefail`: however it ends, its exit status stays,
# the processes it tracked are gone, one it did not track is left alone, and
# its $work is removed.
# Usage: tests/scripts/proc_lib_test.sh SOURCE_ROOT
set -euo pipefail
root="$(cd "${1:?usage: proc_lib_test.sh SOURCE_ROOT}" && pwd)"
dir="$(mktemp -d)"
left=()
cleanup() {
  local p
  for p in "${left[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A stand-in for the simulated node: ready after a moment, as the real one is.
mkdir -p "$dir/build/simnode"
cat >"$dir/build/simnode/simnode" <<'NODE'
#!/usr/bin/env bash
sleep 0.2
echo "simnode listening on 127.0.0.1:4242" >&2
exec sleep 30
NODE
chmod +x "$dir/build/simnode/simnode"

# run_case NAME EXPECTED_STATUS ENDING: a script that starts the node and a
# tracked and an untracked sleep, writes their PIDs and $work, then ends by
# ENDING.
run_case() {
  local name="$1" expected="$2" ending="$3"
  cat >"$dir/$name.sh" <<CASE
set -euo pipefail
cd "$root"
. scripts/lib/proc.sh
build="$dir/build"
init_work_dir
start_simnode "$dir/scenario.json" "\$work/node.log"
sleep 30 & track_pid \$!
tracked=\$!
sleep 30 &
echo "\$node_pid \$tracked \$! \$work \$node_port" >"$dir/$name.out"
$ending
CASE
  local status=0
  # Bounded generously: a loaded machine runs each case in well under a second.
  timeout 60 bash "$dir/$name.sh" 2>"$dir/$name.err" || status=$?
  local node tracked untracked work port
  read -r node tracked untracked work port <"$dir/$name.out" ||
    fail "$name: ended before its processes started: $(cat "$dir/$name.err")"
  left+=("$untracked")
  [ "$status" -eq "$expected" ] || fail "$name: exit status $status, expected $expected: $(cat "$dir/$name.err")"
  [ "$port" = 4242 ] || fail "$name: node_port '$port'"
  local p
  for p in "$node" "$tracked"; do
    if kill -0 "$p" 2>/dev/null; then left+=("$p"); fail "$name: tracked process $p still runs"; fi
  done
  kill -0 "$untracked" 2>/dev/null || fail "$name: untracked process $untracked was ended"
  [ ! -e "$work" ] || fail "$name: $work is still there"
}

run_case normal 0 'true'
run_case exit 3 'exit 3'
run_case errexit 1 'false'
run_case terminated 130 'kill -TERM $$; sleep 5'
run_case wait_timeout 1 'wait_tries=3 wait_every=0.01; wait_for false'

# A wait on a process that has ended gives up at once, not at its bound (here
# an hour, past the timeout).
status=0
# shellcheck disable=SC2016  # expanded by the inner shell
(cd "$root" && timeout 60 bash -c '
  set -euo pipefail
  . scripts/lib/proc.sh
  wait_tries=72000 wait_every=0.05
  (exit 0) & pid=$!
  wait "$pid"
  wait_while_running "$pid" false
') 2>"$dir/wait_while_running.err" || status=$?
[ "$status" -eq 1 ] || fail "wait_while_running: exit status $status: $(cat "$dir/wait_while_running.err")"

# A process reaped or stopped on the way is no longer the clean-up's to signal
# (its PID may belong to another process by then); reap_pid gives its status.
status=0
out="$(cd "$root" && bash -c '
  set -euo pipefail
  . scripts/lib/proc.sh
  (exit 7) & track_pid $!
  sleep 30 & track_pid $!
  stop_pid $!
  reap_pid "${tracked_pids[0]}" || echo "status $?"
  echo "left ${#tracked_pids[@]}"
  [ "$(status_kb $$ Threads)" -ge 1 ] && [ "$(cpu_ticks $$)" -ge 0 ] && echo "read /proc"
')" || status=$?
[ "$status" -eq 0 ] || fail "reap/stop: exit status $status"
[ "$out" = "$(printf 'status 7\nleft 0\nread /proc')" ] || fail "reap/stop: got: $out"

echo "proc.sh: all cases pass"
