# shellcheck shell=bash
# Sourced by the scripts that need root (packages, namespaces, mounts).
#
# become_root "$@": a user with sudo is taken to root through it, the script
# starting again with the same arguments, so that the same command serves
# root and such a user. Root, or a user without sudo, goes on as is.
become_root() {
  if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then
    exec sudo -- "$(realpath "$0")" "$@"
  fi
}
