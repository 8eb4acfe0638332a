#!/usr/bin/env bash
# Installs the built package into a throw-away root (an extracted tree) and
# checks what an operator gets: the file list, the modes of the option file and
# the unit, the conffiles, computed dependencies, a unit systemd accepts, and an
# installed binary that runs.
#   package_test.sh <tarnix-exporter_*.deb>
set -euo pipefail
deb="$(realpath "$1")"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

expected="./etc/default/tarnix_exporter
./etc/tarnix/tarnix_exporter.cnf
./lib/systemd/system/tarnix_exporter.service
./usr/bin/isaprobe
./usr/bin/tarnix_exporter
./usr/share/doc/tarnix-exporter/changelog.Debian.gz
./usr/share/doc/tarnix-exporter/copyright
./usr/share/doc/tarnix-exporter/examples/README.md
./usr/share/doc/tarnix-exporter/examples/prometheus.yml
./usr/share/doc/tarnix-exporter/examples/tarnix.json
./usr/share/doc/tarnix-exporter/examples/tarnix_alerts.yml
./usr/share/doc/tarnix-exporter/examples/tarnix_rules.yml
./usr/share/lintian/overrides/tarnix-exporter
./usr/share/man/man1/isaprobe.1.gz
./usr/share/man/man1/tarnix_exporter.1.gz"
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"
[ "$files" = "$expected" ] || fail "file list differs:
$(diff <(echo "$expected") <(echo "$files") || true)"

mode_of() { dpkg-deb -c "$deb" | awk -v f="$1" '$6 == f {print $1, $2}'; }
[ "$(mode_of ./etc/tarnix/tarnix_exporter.cnf)" = "-rw-r----- root/root" ] ||
  fail "option file: $(mode_of ./etc/tarnix/tarnix_exporter.cnf)"
[ "$(mode_of ./lib/systemd/system/tarnix_exporter.service)" = "-rw-r--r-- root/root" ] ||
  fail "unit: $(mode_of ./lib/systemd/system/tarnix_exporter.service)"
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
# The unit as installed, pointed at the extracted binary (the tree has no
# systemd of its own to verify against).
grep -q '^ExecStart=/usr/bin/tarnix_exporter --config.my-cnf=/etc/tarnix/tarnix_exporter.cnf \$ARGS$' \
  "$root/tree/lib/systemd/system/tarnix_exporter.service" || fail "unit's ExecStart"
sed "s#^ExecStart=/usr/bin/#ExecStart=$root/tree/usr/bin/#" "$root/tree/lib/systemd/system/tarnix_exporter.service" \
  > "$root/tarnix_exporter.service"
systemd-analyze verify --man=no "$root/tarnix_exporter.service" || fail "systemd-analyze verify"
MANWIDTH=80 man --warnings -l "$root/tree/usr/share/man/man1/tarnix_exporter.1.gz" 2>&1 >/dev/null | grep . &&
  fail "manual page warnings"
echo "package test: $(basename "$deb") passed"
