#!/usr/bin/env bash
# Starts the simnode program on port 0, reads the port from its ready line,
# runs one statement with the mariadb client, then stops it by PID and checks
# that it exits cleanly.
set -euo pipefail
simnode="$1"
scenario="$2"
dir=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$simnode" --scenario "$scenario" --port 0 2>"$dir/stderr" &
pid=$!

port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^simnode listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$dir/stderr")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "simnode exited early:"; cat "$dir/stderr"; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "no ready line:"; cat "$dir/stderr"; exit 1; }

out=$(timeout 30 mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$port" -uexporter -pdemo-password \
        --connect-timeout=10 -N -B -e "SELECT id, name, score FROM t")
expected=$(printf '1\tone\t1.5\n2\tNULL\tNULL')
if [ "$out" != "$expected" ]; then
  echo "unexpected output: $out"
  exit 1
fi

if timeout 30 mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$port" -uexporter -pwrong \
     --connect-timeout=10 -e "SELECT 1" 2>"$dir/denied"; then
  echo "wrong password was accepted"
  exit 1
fi
grep -q "ERROR 1045 (28000)" "$dir/denied" || { echo "unexpected refusal:"; cat "$dir/denied"; exit 1; }

# SIGHUP restarts the node on the same port.
kill -HUP "$pid"
for _ in $(seq 1 100); do
  [ "$(grep -c "^simnode listening on 127\.0\.0\.1:$port\$" "$dir/stderr")" -ge 2 ] && break
  kill -0 "$pid" 2>/dev/null || { echo "simnode exited on SIGHUP:"; cat "$dir/stderr"; exit 1; }
  sleep 0.1
done
out=$(timeout 30 mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$port" -uexporter -pdemo-password \
        --connect-timeout=10 -N -B -e "SELECT id, name, score FROM t")
[ "$out" = "$expected" ] || { echo "after restart: $out"; cat "$dir/stderr"; exit 1; }

kill -TERM "$pid"
status=0
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
wait "$pid" || status=$?
pid=""
if [ "$status" -ne 0 ]; then
  echo "simnode exited with status $status after SIGTERM"
  exit 1
fi

# A bad scenario is reported and the program does not start.
echo '{"statements": [{"exact": "x"}]}' > "$dir/bad.json"
if "$simnode" --scenario "$dir/bad.json" --port 0 2>"$dir/bad.err"; then
  echo "bad scenario accepted"
  exit 1
fi
grep -q "bad.json" "$dir/bad.err" || { echo "unexpected error text:"; cat "$dir/bad.err"; exit 1; }
echo "ok"
