#!/usr/bin/env bash
# Makes a minimal Debian 11 root (glibc 2.31, no OpenSSL, no libcurl) at DIR
# with debootstrap, once: a finished root is kept and used again.
#   make-debian11-root.sh DIR
set -euo pipefail
dir=$1
[ -f "$dir/.complete" ] && exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v debootstrap >/dev/null; then
  echo "needs root and debootstrap (scripts/release-test installs it)"
  exit 77
fi
rm -rf "$dir.partial"
mkdir -p "$(dirname "$dir")"
if ! debootstrap --variant=minbase bullseye "$dir.partial" \
    >"$dir.log" 2>&1; then
  tail -n 20 "$dir.log"
  exit 1
fi
rm -rf "$dir"
mv "$dir.partial" "$dir"
touch "$dir/.complete"
