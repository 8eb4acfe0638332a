#!/usr/bin/env bash
# systemd-analyze verifies the configured service and socket units and rates
# the service's sandbox: the exposure must stay under 2.0 (lower is safer).
# Then the service's command line runs as systemd would run it, with a
# stand-in for the exporter that prints its arguments: it must pass
# --web.systemd-socket exactly when systemd hands over sockets (LISTEN_FDS),
# and the words of ARGS after the fixed flags either way.
#   check_service_unit.sh <configured service unit> <socket unit> <tarnix_exporter binary>
set -euo pipefail
unit="$1"
socket="$2"
bin="$3"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
fail() { echo "service unit: $*" >&2; exit 1; }

exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
installed="$(grep -o '[^ ]*/tarnix_exporter --config.my-cnf=' <<<"$exec_start" | sed 's/ --config.my-cnf=$//')"
[ -n "$installed" ] || fail "ExecStart names no tarnix_exporter binary: $exec_start"
# The unit names the installed binary; here it runs the built one.
sed "s#$installed #$bin #" "$unit" > "$dir/tarnix_exporter.service"
cp "$socket" "$dir/tarnix_exporter.socket"
systemd-analyze verify --man=no "$dir/tarnix_exporter.service" "$dir/tarnix_exporter.socket"
systemd-analyze security --offline=true --threshold=20 "$dir/tarnix_exporter.service" > "$dir/security" ||
  { cat "$dir/security" >&2; echo "exposure over 2.0" >&2; exit 1; }
grep 'Overall exposure level' "$dir/security"

# As systemd reads the line: "$$" is one "$", and the word $ARGS becomes the
# words of ARGS.
printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' > "$dir/stand-in"
chmod +x "$dir/stand-in"
line="${exec_start//\$\$/\$}"
line="${line/$installed /$dir/stand-in }"
[[ "$line" == *' $ARGS' ]] || fail "ExecStart does not end in \$ARGS: $exec_start"
line="${line% \$ARGS} --log.level=debug --collect.heartbeat"
eval "argv=($line)"
alone="$(env -u LISTEN_FDS "${argv[@]}")"
activated="$(env LISTEN_FDS=1 "${argv[@]}")"
cnf="$(sed -n 's/^--config.my-cnf=//p' <<<"$alone")"
[ "$alone" = "--config.my-cnf=$cnf
--log.level=debug
--collect.heartbeat" ] || fail "started alone, the exporter gets: $alone"
[ "$activated" = "--config.my-cnf=$cnf
--web.systemd-socket
--log.level=debug
--collect.heartbeat" ] || fail "started by its socket, the exporter gets: $activated"
echo "service unit: listens itself alone, takes systemd's sockets when activated"
