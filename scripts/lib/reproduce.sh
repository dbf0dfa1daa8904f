# shellcheck shell=bash
# Sourced by scripts/release: the reproduction check. The release is built
# here, then again from a fresh clone of the same commit (with the work
# tree's changes, if any) in a temporary directory, under umask 077, with a
# libcurl of its own built from the source fetched anew; the two
# executables and manifests must be the same bytes.
#
# The caller sets top, tree and cmake_args and defines say and
# build_installer.

# Shows the first difference of two executables: diffoscope's report where
# it is installed, else cmp's first differing byte; then the manifests'.
show_difference() {
  local a=$1 b=$2
  if command -v diffoscope >/dev/null; then
    diffoscope "$a" "$b" | head -n 60 || true
  else
    cmp "$a" "$b" || true
  fi
  diff -u "$a.manifest" "$b.manifest" || true
}

# The second build's source: a fresh clone of the commit, with the work
# tree's changes to tracked files and its new files when there are any (so
# that the check also serves before a commit).
clone_source() {
  local into=$1 commit
  commit=$(git -C "$top" rev-parse HEAD)
  git clone -q --no-hardlinks "$top" "$into"
  git -C "$into" checkout -q --detach "$commit"
  if [ -n "$(git -C "$top" status --porcelain)" ]; then
    say "the work tree has changes: the second build gets them too"
    git -C "$top" diff HEAD --binary | git -C "$into" apply --allow-empty
    git -C "$top" ls-files -z --others --exclude-standard |
      tar -C "$top" --null -T - -cf - | tar -C "$into" -xf -
  fi
}

check_reproducible() {
  build_installer
  local scratch
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/installer-release-check.XXXXXX")
  say "rebuilding in $scratch/src"
  clone_source "$scratch/src"
  if ! (umask 077 && "$scratch/src/scripts/release" \
          ${cmake_args[@]+"${cmake_args[@]}"}) >"$scratch/build.log" 2>&1; then
    tail -n 30 "$scratch/build.log" >&2
    say "the second build failed; it is in $scratch" >&2
    exit 1
  fi
  local rebuilt=$scratch/src/build-release/installer
  if cmp -s "$tree/installer" "$rebuilt" &&
      cmp -s "$tree/installer.manifest" "$rebuilt.manifest"; then
    say "reproduced: both builds are sha256 $(sha256sum "$rebuilt" | cut -d' ' -f1)"
    rm -rf "$scratch"
  else
    say "the two builds differ (the second is in $scratch):" >&2
    show_difference "$tree/installer" "$rebuilt" >&2
    exit 1
  fi
}
