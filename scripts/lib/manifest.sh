# shellcheck shell=bash
# Sourced by scripts/release: the manifest, TREE/installer.manifest, which
# lists every input of the release executable and then its digest, so that
# two builds with the same lines give the same bytes.
#
# The caller sets top (the checkout), tree (the build tree), curl_prefix,
# curl_version, curl_options, SOURCE_DATE_EPOCH and setting_names (the names
# given with -D), and defines say.

# Every date the compiler could write (__DATE__, __TIME__) is the commit's.
source_date() {
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
  elif git -C "$top" rev-parse -q --verify HEAD >/dev/null 2>&1; then
    git -C "$top" log -1 --format=%ct HEAD
  else
    say "not a git checkout: set SOURCE_DATE_EPOCH" >&2
    exit 1
  fi
}

# The commit, and a digest of the changes to tracked files when there are
# any, so that a build of an edited tree never passes for the commit's.
source_revision() {
  local commit changes
  commit=$(git -C "$top" rev-parse HEAD 2>/dev/null) || { echo unknown; return; }
  changes=$(git -C "$top" diff HEAD --binary)
  if [ -z "$changes" ]; then
    echo "$commit"
  else
    echo "$commit with changes $(sha256sum <<<"$changes" | cut -c1-16)"
  fi
}

# One line a Debian package: its name, version and source package.
package_lines() {
  dpkg-query -W -f='package ${Package} ${Version} (source ${source:Package} ${source:Version})\n' "$@" | sort -u
}

# The Debian packages that own the given files.
owners() {
  [ $# -gt 0 ] || return 0
  dpkg-query -S "$@" 2>/dev/null | sed 's/: .*//; s/, /\n/g' | sed 's/:.*//' | sort -u
}

# A line with the digest of each given file that no Debian package owns.
unpackaged_lines() {
  [ $# -gt 0 ] || return 0
  local file
  comm -23 <(printf '%s\n' "$@" | sort -u) \
    <(dpkg-query -S "$@" 2>/dev/null | sed 's|^[^/]*: /|/|' | sort -u) |
    while IFS= read -r file; do
      echo "unpackaged $file sha256 $(sha256sum "$file" | cut -d' ' -f1)"
    done
}

# A value of the tree's CMake cache.
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$tree/CMakeCache.txt"
}

# The value of the build setting NAME, as the tree's build_settings.env
# holds it, or else of NAME in the tree's CMake cache.
setting_value() {
  local name=$1
  if (. "$tree/build_settings.env" && [ -n "${!name+set}" ]); then
    (. "$tree/build_settings.env" && printf '%s\n' "${!name}")
  else
    cache_value "$name"
  fi
}

# TREE/installer.manifest. The settings are the build settings of
# build_settings.env, the build type and every other name given with -D.
write_manifest() {
  local names
  names=$( {
    (. "$tree/build_settings.env" && printf '%s\n' $BUILD_SETTING_NAMES)
    echo CMAKE_BUILD_TYPE
    printf '%s\n' ${setting_names[@]+"${setting_names[@]}"}
  } | sort -u)
  # What the installer's objects include and what the linker loaded.
  local files
  files=$( {
    # shellcheck disable=SC2046
    ninja -C "$tree" -t deps $(ninja -C "$tree" -t inputs installer | grep '\.o$')
    cat "$curl_prefix/headers"
    sed -n 's/^LOAD \(\/usr\/.*\)/\1/p' "$tree/installer.map"
  } | sed -n 's/^ *\(\/usr\/[^ ]*\)$/\1/p' | xargs -r realpath -e | sort -u)
  local compiler
  compiler=$(realpath "$(cache_value CMAKE_CXX_COMPILER)")
  {
    echo "# What went into installer: two builds with the same lines give the"
    echo "# same bytes; scripts/verify-release rebuilds from these lines."
    echo "commit $(source_revision)"
    echo "source-date-epoch $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ))"
    local name
    for name in $names; do
      echo "setting $name=$(setting_value "$name")"
    done
    echo "compiler $("$compiler" --version | head -n 1)"
    echo "linker $(ld --version | head -n 1)"
    echo "curl-source curl $curl_version (Debian source package, less 90_gnutls.patch and 99_nss.patch)"
    local option
    for option in "${curl_options[@]}"; do
      echo "curl-option ${option#-D}"
    done
    # Tools, then every package a linked file or a compiled header is from.
    package_lines $( {
      owners "$compiler" "$(realpath "$(command -v ld)")" \
        "$(realpath "$(command -v cmake)")" "$(realpath "$(command -v ninja)")"
      # shellcheck disable=SC2086
      owners $files
    } | sort -u)
    # shellcheck disable=SC2086
    unpackaged_lines $files
    echo "sha256 $(sha256sum "$tree/installer" | cut -d' ' -f1)"
  } >"$tree/installer.manifest.tmp"
  mv "$tree/installer.manifest.tmp" "$tree/installer.manifest"
}
