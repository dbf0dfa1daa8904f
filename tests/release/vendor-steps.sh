#!/usr/bin/env bash
# vendor-steps.sh DEPS STATE
#
# Follows docs/vendor.md as a vendor would: runs each of its `sh` blocks,
# in order and as written, from the top of the checkout, with HOME a fresh
# directory under STATE (so the keys, the builds and the release the page
# makes are throwaway ones there), answering minisign's password prompts
# on standard input, and with the password in ACME_KEY_PASSWORD, where the
# page's CI job finds it.
# The libcurl build is DEPS's (the release tree's), copied into the place
# the page's release uses, so that the steps do not build it again. Each
# block must succeed; the runs of scripts/try must show the client
# installed (with --play bad-signature: refused, the file not matching its
# signature), readelf the page's host and key and each key's id as minisign
# wrote it, verify-release a match and release --check the same bytes
# twice. The page's blocks include its CI recipe for signing clients and
# each step of its key rotation, so these run too.
set -euo pipefail
cd "$(dirname "$0")/../.."
deps=$(realpath -e "$1") state=$(realpath -m "$2")
page=docs/vendor.md

rm -rf "$state"
mkdir -p "$state/home/acme/release/deps" "$state/tmp"
for entry in "$deps"/apt "$deps"/curl-*; do
  [ -e "$entry" ] && cp -a "$entry" "$state/home/acme/release/deps/"
done

# The page's sh blocks, one file each.
awk -v dir="$state" '
  /^```sh$/ { n++; file = sprintf("%s/block-%02d.sh", dir, n); next }
  /^```/ && file { close(file); file = ""; next }
  file { print > file }' "$page"
blocks=("$state"/block-*.sh)
[ ${#blocks[@]} -ge 6 ] || { echo "FAIL: $page has ${#blocks[@]} sh blocks"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=1; }
for block in "${blocks[@]}"; do
  echo "== $(basename "$block"): $(head -n 1 "$block")"
  if ! printf 'vendor-steps\nvendor-steps\n' |
      HOME=$state/home TMPDIR=$state/tmp ACME_KEY_PASSWORD=vendor-steps \
      bash -euo pipefail "$block" >"$block.out" 2>&1; then
    tail -n 30 "$block.out"
    fail "$(basename "$block") of $page failed"
    break
  fi
  client=$state/home/acme/client/tallowickvrl
  while IFS= read -r line; do
    case $line in
      "scripts/try --play bad-signature"*)
        grep -qF "could not be verified (the file does not match its signature)" "$block.out" ||
          fail "$line: the altered client was not refused for its signature" ;;
      scripts/try*)
        digest=$(sha256sum <"$client" | cut -c1-64)
        grep -qxF "tallowick demo client: try-install" "$block.out" ||
          fail "$line: the client did not run"
        grep -qxF "$digest  /usr/bin/tallowickvrl" "$block.out" ||
          fail "$line: /usr/bin/tallowickvrl is not the signed client" ;;
      readelf*)
        for setting in SERVICE_HOST=updates.example.test PRODUCT_KEY=acme \
            CLIENT_SHA256= "CLIENT_SIGNING_KEYS=$(sed -n 2p "$state/home/acme/acme.pub")" \
            "CLIENT_SIGNING_KEY $(sed -n '1s/.* //p' "$state/home/acme/acme.pub") $(sed -n 2p "$state/home/acme/acme.pub")"; do
          sed -n 's/^ *\[ *[0-9a-f]*\]  //p' "$block.out" | grep -qxF -- "$setting" ||
            fail "$line: the installer does not carry $setting"
        done ;;
      "scripts/release --check"*)
        grep -q "^release: reproduced: both builds are sha256" "$block.out" ||
          fail "$line: the two builds were not shown the same" ;;
      scripts/verify-release*)
        grep -q "^verify-release: verified" "$block.out" ||
          fail "$line: no match" ;;
    esac
  done <"$block"
done
[ "$failures" -eq 0 ] && echo "PASS: every step of $page, as written"
exit "$failures"
