#!/usr/bin/env bash
# Builds the Debian package and checks it as Debian's tools and an operator
# would: lintian (no error allowed; warnings listed), the install test on an
# extracted tree, and the service unit's sandbox figure.
#   bash scripts/check-kit.sh
set -euo pipefail
cd "$(dirname "$0")/.."

deb="$(bash scripts/package.sh)"
echo "--- lintian $(basename "$deb")"
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "--- package install test"
bash tests/kit/package_test.sh "$deb"
echo "--- systemd-analyze security"
systemd-analyze security --offline=true build/package/deploy/tarnix_exporter.service | grep 'Overall exposure level'
