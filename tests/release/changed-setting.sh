#!/usr/bin/env bash
# Rebuilds the release of TREE (made by scripts/release, with its
# installer.manifest) in a new build directory with the settings its
# manifest lists, all but NAME, which gets VALUE. Passes when the two
# executables differ and their manifests differ in NAME's line and the
# digest's, and nowhere else: the manifest says why two builds differ.
#   changed-setting.sh TREE NAME VALUE
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=$(realpath "$1") name=$2 value=$3
manifest=$tree/installer.manifest
[ -f "$manifest" ] || { echo "FAIL: no $manifest"; exit 1; }

args=()
while IFS= read -r line; do
  setting=${line#setting }
  [ "${setting%%=*}" = "$name" ] && setting=$name=$value
  args+=("-D$setting")
done < <(grep '^setting ' "$manifest")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/installer-changed-setting.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# The libcurl build is TREE's: only the installer's own build is new.
scripts/release --tree "$scratch/tree" --deps "$tree/deps" "${args[@]}" \
  >"$scratch/build.log" 2>&1 || { tail -n 30 "$scratch/build.log"; exit 1; }
other=$scratch/tree/installer

failures=0
if cmp -s "$tree/installer" "$other"; then
  echo "FAIL: $name=$value gave the same executable"
  failures=1
fi
only_first=$(comm -23 <(sort "$manifest") <(sort "$other.manifest"))
only_second=$(comm -13 <(sort "$manifest") <(sort "$other.manifest"))
echo "manifest lines of the first build alone:"
echo "$only_first"
echo "manifest lines of the second build alone:"
echo "$only_second"
first_setting=$(grep "^setting $name=" "$manifest")
expected_first=$(printf '%s\n' "$first_setting" "sha256 $(sha256sum "$tree/installer" | cut -d' ' -f1)" | sort)
expected_second=$(printf '%s\n' "setting $name=$value" "sha256 $(sha256sum "$other" | cut -d' ' -f1)" | sort)
if [ "$only_first" != "$expected_first" ] || [ "$only_second" != "$expected_second" ]; then
  echo "FAIL: the manifests should differ in the $name line and the digest alone"
  failures=1
fi
[ "$failures" -eq 0 ] && echo "PASS: $name changed the executable, and the manifests say so"
exit "$failures"
