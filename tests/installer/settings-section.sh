#!/usr/bin/env bash
# settings-section.sh INSTALLER SETTINGS_ENV [MANIFEST]
#
# Reads the settings an installer binary carries, with the command the
# documents give (readelf -p .build_settings), and compares them with the
# settings its tree was configured with (SETTINGS_ENV, a build_settings.env):
# every setting, in order, with its value. With MANIFEST, each must also
# stand among the release manifest's "setting" lines.
set -euo pipefail
installer=$1 settings=$2 manifest=${3:-}

carried=$(readelf -p .build_settings "$installer" |
  sed -n 's/^ *\[ *[0-9a-f]*\]  //p')
configured=$(
  . "$settings"
  for name in $BUILD_SETTING_NAMES; do
    printf '%s=%s\n' "$name" "${!name}"
  done)

failures=0
if [ "$carried" != "$configured" ]; then
  echo "FAIL: $installer carries other settings than $settings:"
  diff <(echo "$configured") <(echo "$carried") || true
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
[ "$failures" -eq 0 ] && echo "PASS: $(echo "$carried" | wc -l) settings, as configured"
exit "$failures"
