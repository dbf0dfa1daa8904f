#!/usr/bin/env bash
# verify-release-refuses.sh TREE STATE
#
# scripts/verify-release must refuse what is not the release of TREE (made
# by scripts/release, with dist/): the published installer with one byte
# changed, and the published manifest with one setting changed (the
# rebuild then gives other bytes than its sha256 line). Each rebuild uses
# TREE's libcurl and a tree of its own under STATE.
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=$(realpath -e "$1") state=$(realpath -m "$2")
rm -rf "$state"
mkdir -p "$state"

cp "$tree/dist/installer" "$state/tampered"
printf '\x01' | dd of="$state/tampered" bs=1 seek=4096 conv=notrunc status=none
cmp -s "$tree/dist/installer" "$state/tampered" && { echo "FAIL: no change made"; exit 1; }
sed 's/^setting PRODUCT_KEY=.*/&-other/' "$tree/dist/installer.manifest" \
  >"$state/other-key.manifest"

failures=0
refused() {
  local what=$1 log=$state/$2.log
  shift 2
  if scripts/verify-release --deps "$tree/deps" "$@" >"$log" 2>&1; then
    echo "FAIL: $what passed verification"
    failures=1
  elif ! grep -q "NOT verified" "$log"; then
    tail -n 20 "$log"
    echo "FAIL: $what: verify-release failed without a verdict"
    failures=1
  else
    echo "ok: $what refused: $(grep -m1 -v 'rebuilding' "$log")"
  fi
}
refused "a changed installer" tampered --tree "$state/tampered-tree" \
  --installer "$state/tampered" "$tree/dist/installer.manifest"
refused "a manifest with another product key" other-key \
  --tree "$state/other-key-tree" "$state/other-key.manifest"
[ "$failures" -eq 0 ] && echo "PASS: verify-release refuses both"
exit "$failures"
