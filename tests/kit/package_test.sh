#!/usr/bin/env bash
# Installs the built package into a throw-away root (an extracted tree) and
# checks what an operator gets: the file list (the README and every example it
# sends an operator to among them), the modes of the option file and the
# units, an option file with one live section, the conffiles, computed
# dependencies, a unit systemd accepts, rule tests that pass where they are
# installed, and an installed binary that runs.
#   package_test.sh <tarnix-exporter_*.deb>
set -euo pipefail
deb="$(realpath "$1")"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

expected="./etc/default/tarnix_exporter
./etc/tarnix/tarnix_exporter.cnf
./lib/systemd/system/tarnix_exporter.service
./lib/systemd/system/tarnix_exporter.socket
./usr/bin/isaprobe
./usr/bin/tarnix_exporter
./usr/share/doc/tarnix-exporter/README.md
./usr/share/doc/tarnix-exporter/changelog.Debian.gz
./usr/share/doc/tarnix-exporter/copyright
./usr/share/doc/tarnix-exporter/examples/README.md
./usr/share/doc/tarnix-exporter/examples/custom/pipeline_lag.collector.yml
./usr/share/doc/tarnix-exporter/examples/custom/table_sizes.collector.yml
./usr/share/doc/tarnix-exporter/examples/prometheus-cluster.yml
./usr/share/doc/tarnix-exporter/examples/prometheus.yml
./usr/share/doc/tarnix-exporter/examples/tarnix.json
./usr/share/doc/tarnix-exporter/examples/tarnix_alerts.yml
./usr/share/doc/tarnix-exporter/examples/tarnix_rules.yml
./usr/share/doc/tarnix-exporter/examples/tests/tarnix_alerts_test.yml
./usr/share/doc/tarnix-exporter/examples/tests/tarnix_rules_test.yml
./usr/share/doc/tarnix-exporter/examples/web-config.yml
./usr/share/lintian/overrides/tarnix-exporter
./usr/share/man/man1/isaprobe.1.gz
./usr/share/man/man1/tarnix_exporter.1.gz"
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"
[ "$files" = "$expected" ] || fail "file list differs:
$(diff <(echo "$expected") <(echo "$files") || true)"

mode_of() { dpkg-deb -c "$deb" | awk -v f="$1" '$6 == f {print $1, $2}'; }
[ "$(mode_of ./etc/tarnix/tarnix_exporter.cnf)" = "-rw-r----- root/root" ] ||
  fail "option file: $(mode_of ./etc/tarnix/tarnix_exporter.cnf)"
for unit in tarnix_exporter.service tarnix_exporter.socket; do
  [ "$(mode_of "./lib/systemd/system/$unit")" = "-rw-r--r-- root/root" ] ||
    fail "$unit: $(mode_of "./lib/systemd/system/$unit")"
done
[ "$(mode_of ./usr/bin/tarnix_exporter)" = "-rwxr-xr-x root/root" ] || fail "binary: $(mode_of ./usr/bin/tarnix_exporter)"

[ "$(dpkg-deb -f "$deb" Package)" = "tarnix-exporter" ] || fail "package name"
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in adduser libc6 libmariadb3 libssl3; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] || fail "Depends lacks $dep: $depends"
done
# The exporter writes every exposition form itself and carries its C++ runtime.
for dep in libprotobuf libstdc++6; do
  [[ "$depends" != *"$dep"* ]] || fail "Depends names $dep: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -x -O ./conffiles > "$root/conffiles"
[ "$(sort "$root/conffiles")" = "/etc/default/tarnix_exporter
/etc/tarnix/tarnix_exporter.cnf" ] || fail "conffiles: $(cat "$root/conffiles")"
# The group is the service's, set when the user exists: at configure time.
dpkg-deb --ctrl-tarfile "$deb" | tar -x -O ./postinst > "$root/postinst"
grep -q 'adduser --quiet --system --group' "$root/postinst" || fail "postinst creates no system user"
grep -q 'chown root:tarnix-exporter /etc/tarnix/tarnix_exporter.cnf' "$root/postinst" || fail "postinst leaves the option file's group"
sh -n "$root/postinst" || fail "postinst does not parse"

mkdir "$root/tree"
dpkg-deb -x "$deb" "$root/tree"
# The documents are the tree's own, not left over from an older build.
src="$(cd "$(dirname "$0")/../.." && pwd)"
doc="$root/tree/usr/share/doc/tarnix-exporter"
for pair in README.md:README.md examples/prometheus-cluster.yml:examples/prometheus-cluster.yml \
            examples/web-config.yml:examples/web-config.yml examples/tarnix_alerts.yml:deploy/prometheus/tarnix_alerts.yml \
            examples/tarnix.json:deploy/grafana/tarnix.json \
            examples/custom/table_sizes.collector.yml:examples/custom/table_sizes.collector.yml \
            examples/tests/tarnix_alerts_test.yml:deploy/prometheus/tests/tarnix_alerts_test.yml; do
  cmp -s "$doc/${pair%%:*}" "$src/${pair#*:}" || fail "${pair%%:*} differs from ${pair#*:}"
done
# Only [client] is live: a probe's auth_module can name no other section
# until the operator writes one.
sections="$(grep -E '^[[:space:]]*\[' "$root/tree/etc/tarnix/tarnix_exporter.cnf" || true)"
[ "$sections" = "[client]" ] || fail "the option file's live sections are not just [client]: $sections"
# The shipped rule tests run against the shipped rules where they lie.
if command -v promtool >/dev/null; then
  (cd "$doc/examples/tests" && promtool test rules ./*.yml >/dev/null) || fail "promtool test rules in $doc/examples/tests"
fi
version="$(dpkg-deb -f "$deb" Version)"
out="$("$root/tree/usr/bin/tarnix_exporter" --version 2>&1)"
grep -q "^tarnix_exporter, version ${version%-*} " <<<"$out" || fail "--version says: $out"
"$root/tree/usr/bin/isaprobe" || [ $? -eq 1 ] || fail "isaprobe did not run"
# Depends names direct needs only: a library that brings the shared C++
# runtime or protobuf along (as a shared yaml-cpp once did) shows in ldd.
loaded="$(ldd "$root/tree/usr/bin/tarnix_exporter")"
for lib in libprotobuf libstdc++ libyaml-cpp; do
  [[ "$loaded" != *"$lib"* ]] || fail "the exporter loads $lib:
$loaded"
done
# The units as installed, the service pointed at the extracted binary (the
# tree has no systemd of its own to verify against). tests/kit's
# check_service_unit.sh runs the same command line with and without sockets.
grep -q "^ExecStart=/bin/sh -c 'exec /usr/bin/tarnix_exporter --config.my-cnf=/etc/tarnix/tarnix_exporter.cnf .*' tarnix_exporter \\\$ARGS\$" \
  "$root/tree/lib/systemd/system/tarnix_exporter.service" || fail "unit's ExecStart"
sed "s#'exec /usr/bin/#'exec $root/tree/usr/bin/#" "$root/tree/lib/systemd/system/tarnix_exporter.service" \
  > "$root/tarnix_exporter.service"
cp "$root/tree/lib/systemd/system/tarnix_exporter.socket" "$root/"
systemd-analyze verify --man=no "$root/tarnix_exporter.service" "$root/tarnix_exporter.socket" ||
  fail "systemd-analyze verify"
MANWIDTH=80 man --warnings -l "$root/tree/usr/share/man/man1/tarnix_exporter.1.gz" 2>&1 >/dev/null | grep . &&
  fail "manual page warnings"
echo "package test: $(basename "$deb") passed"
