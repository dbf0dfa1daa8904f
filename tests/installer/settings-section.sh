#!/usr/bin/env bash
# settings-section.sh [--keys DIR] INSTALLER SETTINGS_ENV [MANIFEST]
#
# Reads the settings an installer binary carries, with the commands the
# documents give (readelf -p .build_settings, and tr and grep where there
# is no binutils), and compares them with the settings its tree was
# configured with (SETTINGS_ENV, a build_settings.env): every setting, in
# order, with its value, and after CLIENT_SIGNING_KEYS one line a key with
# the key's id. The ids are those minisign wrote into the *.pub files of
# DIR with --keys, else read from the key lines here. With MANIFEST, each
# setting must also stand among the release manifest's "setting" lines.
set -euo pipefail
keys_dir=""
if [ "${1:-}" = --keys ]; then
  keys_dir=$2
  shift 2
fi
installer=$1 settings=$2 manifest=${3:-}

# A key line's id as minisign shows it: the 8 bytes after "Ed" read as a
# little-endian number, upper-case hex without leading zeros.
key_id() {
  local pub
  for pub in ${keys_dir:+"$keys_dir"/*.pub}; do
    if [ "$(sed -n 2p "$pub")" = "$1" ]; then
      sed -n '1s/^untrusted comment: minisign public key //p' "$pub"
      return
    fi
  done
  printf '%s' "$1" | base64 -d 2>/dev/null | od -An -tx1 -j2 -N8 |
    tr -s ' \n' '\n\n' | grep . | tac | tr -d '\n' | tr a-f A-F |
    sed 's/^0*\(.\)/\1/'
}

section=$(readelf -p .build_settings "$installer" |
  sed -n 's/^ *\[ *[0-9a-f]*\]  //p')
carried=$(grep -E '^[A-Z0-9_]+=' <<<"$section" || true)
expected=$(
  . "$settings"
  for name in $BUILD_SETTING_NAMES; do
    printf '%s=%s\n' "$name" "${!name}"
    if [ "$name" = CLIENT_SIGNING_KEYS ] && [ -n "$CLIENT_SIGNING_KEYS" ]; then
      IFS=, read -ra keys <<<"$CLIENT_SIGNING_KEYS"
      for key in "${keys[@]}"; do
        echo "CLIENT_SIGNING_KEY $(key_id "$key") $key"
      done
    fi
  done)

failures=0
if [ "$section" != "$expected" ]; then
  echo "FAIL: $installer carries other settings than $settings:"
  diff <(echo "$expected") <(echo "$section") || true
  failures=1
fi
# The recipe without binutils, on a copy without debug information (as the
# release is stripped), which holds each string once.
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
objcopy --strip-debug "$installer" "$stripped"
recipe=$(tr '\0' '\n' <"$stripped" |
  grep -a -E '^(SERVICE_HOST|PRODUCT_KEY|INSTALLER_VERSION|CLIENT_(SHA256|SIGNING_KEYS?|SIGNED_AFTER)|INSTALL_WAIT_SECONDS)[= ]')
if [ "$recipe" != "$section" ]; then
  echo "FAIL: tr and grep read other lines than readelf:"
  diff <(echo "$section") <(echo "$recipe") || true
  failures=1
fi
if [ -n "$manifest" ]; then
  while IFS= read -r line; do
    if ! grep -qxF "setting $line" "$manifest"; then
      echo "FAIL: $manifest has no line \"setting $line\""
      failures=1
    fi
  done <<<"$carried"
fi
[ "$failures" -eq 0 ] && echo "PASS: $(echo "$section" | wc -l) lines, as configured"
exit "$failures"
