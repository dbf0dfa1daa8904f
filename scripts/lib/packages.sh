# shellcheck shell=bash
# Sourced by the scripts that need Debian packages.
#
# require_packages NAME...: installs those of the Debian packages NAME...
# that are missing, as root; anyone else is told which and the script ends
# with status 1. Runs apt only when a package is missing.
require_packages() {
  local missing=() package me
  me=$(basename "$0")
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
        grep -q 'ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$me: missing Debian packages: ${missing[*]}" >&2
    echo "$me: run this as root once to install them." >&2
    exit 1
  fi
  echo "$me: installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# require_packages_without_services NAME...: the same, but a service that a
# package would start as it installs (nginx on port 80) is not started:
# Debian's policy-rc.d refuses every start for the length of the install,
# and is removed after it unless the machine already had one.
require_packages_without_services() {
  local policy=/usr/sbin/policy-rc.d
  if [ -e "$policy" ] || [ "$(id -u)" -ne 0 ]; then
    require_packages "$@"
    return
  fi
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
  require_packages "$@"
  rm -f "$policy"
  trap - EXIT
}
