#!/usr/bin/env bash
# Installs the demo product into ./demo-install with the installer just built, replacing
# an earlier demo install. MX_NOLINKS keeps mx install from linking into /usr/bin, so the
# only lasting change is ./demo-install; the installer removes its temporary directory.
#
#   bash scripts/demo.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/.."
installer=$build/bin/installer
if [ ! -x "$installer" ]; then
  echo "demo: $installer is not built (run make demo)" >&2
  exit 1
fi
rm -rf demo-install
MX_NOLINKS=1 "$installer" demo-install
echo
echo "demo: installed into $PWD/demo-install; try: demo-install/mx version"
