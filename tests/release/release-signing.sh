#!/usr/bin/env bash
# release-signing.sh DEPS STATE
#
# scripts/release --sign as a CI job runs it, with standard input not a
# terminal, in one tree under STATE with DEPS's libcurl. A key that cannot
# sign (protected by a password that standard input does not give, the
# wrong password, a file that is no minisign secret key) fails before the
# build, with a line that says why, and leaves no tree and nothing in
# TMPDIR. A key made without
# a password (minisign -G -W), and a protected one whose password is the
# first line of standard input, each give a dist/ whose installer.minisig
# minisign verifies with the key's public key.
set -euo pipefail
cd "$(dirname "$0")/../.."
deps=$(realpath -e "$1") state=$(realpath -m "$2")
tree=$state/tree
rm -rf "$state"
mkdir -p "$state"

minisign -G -W -p "$state/plain.pub" -s "$state/plain.key" >/dev/null
printf 'ci-secret\nci-secret\n' |
  minisign -G -p "$state/protected.pub" -s "$state/protected.key" >/dev/null 2>&1
echo "not a key" >"$state/garbage.key"

failures=0
fail() { echo "FAIL: $*"; failures=1; }

# refused NAME KEY STDIN COMPLAINT: the release with KEY and STDIN fails
# within seconds, says COMPLAINT, and builds nothing.
refused() {
  local name=$1 key=$2 input=$3 complaint=$4 status=0 scratch=$state/tmp
  rm -rf "$scratch" && mkdir "$scratch"
  TMPDIR=$scratch timeout 60 scripts/release --tree "$tree" --deps "$deps" \
    --sign "$key" <"$input" >"$state/$name.log" 2>&1 || status=$?
  if [ "$status" -ne 1 ] || ! grep -qF "release: $complaint" "$state/$name.log" ||
      [ -e "$tree" ] || [ -n "$(ls -A "$scratch")" ]; then
    fail "$name: status $status, tree $([ -e "$tree" ] && echo made || echo absent), left in TMPDIR: $(ls -A "$scratch"):"
    cat "$state/$name.log"
  else
    echo "ok: $name: refused before the build"
  fi
}

echo "wrong" >"$state/wrong-password"
refused "protected key, no password" "$state/protected.key" /dev/null \
  "$state/protected.key is protected by a password and standard input gave none"
refused "protected key, wrong password" "$state/protected.key" \
  "$state/wrong-password" "cannot sign with $state/protected.key: Wrong password"
refused "no key" "$state/garbage.key" /dev/null \
  "$state/garbage.key is not a minisign secret key"
refused "no file" "$state/missing.key" /dev/null \
  "cannot read the secret key $state/missing.key"

# signed NAME KEY STDIN: the release with KEY and STDIN publishes an
# installer that KEY's public key verifies.
signed() {
  local name=$1 key=$2 input=$3
  if ! scripts/release --tree "$tree" --deps "$deps" --sign "$key.key" \
      <"$input" >"$state/$name.log" 2>&1; then
    tail -n 30 "$state/$name.log"
    fail "$name: scripts/release failed"
  elif ! minisign -Vm "$tree/dist/installer" -p "$key.pub" >/dev/null; then
    fail "$name: dist/installer.minisig does not verify"
  elif ! (cd "$tree/dist" && sha256sum -c --quiet SHA256SUMS); then
    fail "$name: dist/SHA256SUMS does not match"
  else
    echo "ok: $name: signed, and the signature verifies"
  fi
}

echo "ci-secret" >"$state/password"
signed "key without a password, standard input empty" "$state/plain" /dev/null
signed "protected key, its password on standard input" "$state/protected" \
  "$state/password"

[ "$failures" -eq 0 ] && echo "PASS: the release signs from a script"
exit "$failures"
