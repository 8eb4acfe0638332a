#!/usr/bin/env bash
# systemd-analyze verifies the configured service unit and rates its sandbox:
# the exposure must stay under 2.0 (lower is safer).
#   check_service_unit.sh <configured unit> <tarnix_exporter binary>
set -euo pipefail
unit="$1"
bin="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
# The unit names the installed binary; here it runs the built one.
sed "s#^ExecStart=[^ ]*#ExecStart=$bin#" "$unit" > "$dir/tarnix_exporter.service"
systemd-analyze verify --man=no "$dir/tarnix_exporter.service"
systemd-analyze security --offline=true --threshold=20 "$dir/tarnix_exporter.service" > "$dir/security" ||
  { cat "$dir/security" >&2; echo "exposure over 2.0" >&2; exit 1; }
grep 'Overall exposure level' "$dir/security"
