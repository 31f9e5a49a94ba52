#!/usr/bin/env bash
# Installs the demo product with the arm64 installer (run through qemu) into a temporary
# folder, keeping its unpacked directory, and checks that the installer and the mivo.exe
# it unpacked are aarch64 programs and that the product landed.
#
#   bash scripts/arm64-check.sh [ARM64_BUILD_DIR]
set -euo pipefail
installer=$(cd "${1:-build-arm64}" && pwd)/bin/installer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
MX_NOLINKS=1 MX_SAVE_INSTALL=1 TMPDIR=$work/tmp qemu-aarch64-static "$installer" "$work/dest"
unpacked=$(echo "$work"/tmp/mxsetup*/mivo.exe)
for f in "$installer" "$unpacked"; do
  what=$(file -b "$f")
  echo "arm64-check: ${f##*/}: $what"
  case $what in
  *"ARM aarch64"*) ;;
  *) echo "arm64-check: ${f##*/} is no aarch64 program" >&2; exit 1 ;;
  esac
done
[ -x "$work/dest/mx" ] || { echo "arm64-check: nothing installed in $work/dest" >&2; exit 1; }
strings "$installer" | grep -x "Marrowdex installer .* for Linux aarch64"
echo "arm64-check: the demo product installed under qemu"
