#!/usr/bin/env bash
# settings-do-not-linger.sh DEPS STATE
#
# Runs scripts/release in one tree (under STATE, with DEPS's libcurl) four
# times: with -DPRODUCT_KEY=lingering, then without it, which must give the
# default key again; then with it again, and once more with
# --keep-settings alone, which must keep it. Each time the tree's
# build_settings.env, the manifest and the settings the executable carries
# must name the key expected.
set -euo pipefail
cd "$(dirname "$0")/../.."
deps=$(realpath -e "$1") state=$(realpath -m "$2")
tree=$state/tree
rm -rf "$state"
mkdir -p "$state"

failures=0
release_with_key() {
  local expected=$1 run=$2
  shift 2
  if ! scripts/release --tree "$tree" --deps "$deps" "$@" >"$state/$run.log" 2>&1; then
    tail -n 30 "$state/$run.log"
    echo "FAIL: scripts/release $* failed"
    exit 1
  fi
  local configured carried
  configured=$(tests/support/build_setting "$tree" PRODUCT_KEY)
  carried=$(readelf -p .build_settings "$tree/installer" |
    sed -n 's/^ *\[ *[0-9a-f]*\]  PRODUCT_KEY=//p')
  if [ "$configured" != "$expected" ] || [ "$carried" != "$expected" ] ||
      ! grep -qxF "setting PRODUCT_KEY=$expected" "$tree/installer.manifest"; then
    echo "FAIL: scripts/release $*: key '$configured' configured, '$carried' carried; '$expected' expected"
    failures=1
  else
    echo "ok: scripts/release $*: PRODUCT_KEY=$expected"
  fi
}

release_with_key lingering first -DPRODUCT_KEY=lingering
release_with_key vorlane second
release_with_key lingering third -DPRODUCT_KEY=lingering
release_with_key lingering fourth --keep-settings
[ "$failures" -eq 0 ] && echo "PASS: settings linger only when kept"
exit "$failures"
