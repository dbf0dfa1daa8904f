#!/usr/bin/env bash
# Checks that an x86-64 executable needs nothing on the target but the
# kernel, or at most glibc 2.17, and shows what file, ldd and objdump -T say:
# either it is statically linked (no program interpreter, no needed library,
# no dynamic symbols), or ldd lists only glibc's own libraries and objdump -T
# names no symbol version but GLIBC_ ones up to 2.17.
#   check-static.sh EXECUTABLE
set -euo pipefail
executable=$1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

description=$(file -b "$executable")
echo "file: $description"
ldd_output=$(ldd "$executable" 2>&1 || true)
echo "ldd: $ldd_output"
dynamic_symbols=$(objdump -T "$executable" 2>&1 || true)
echo "objdump -T: $(echo "$dynamic_symbols" | grep -c '[0-9a-f]\{16\}' || true) dynamic symbols"

[[ $description == *"ELF 64-bit"*"x86-64"* ]] || fail "not an x86-64 ELF file"

if [[ $description == *"statically linked"* ]]; then
  headers=$(objdump -p "$executable")
  if grep -q 'NEEDED' <<<"$headers"; then fail "it names needed libraries"; fi
  if grep -q 'INTERP' <<<"$headers"; then fail "it names a program interpreter"; fi
  [[ $ldd_output == *"not a dynamic executable"* ]] ||
    fail "ldd finds it dynamic"
  [[ $dynamic_symbols == *"not a dynamic object"* ||
     $dynamic_symbols == *"no symbols"* ]] ||
    fail "it has dynamic symbols"
else
  # glibc's own libraries, which every distribution has.
  glibc='^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|/lib64/ld-linux-x86-64\.so\.2)$'
  while read -r library _; do
    [ -n "$library" ] || continue
    [[ $library =~ $glibc ]] || fail "needs $library"
  done <<<"$ldd_output"
  versions=$(grep -o '([A-Za-z_]*[0-9.]*)\|[A-Z]\+_[0-9][0-9.]*' \
               <<<"$dynamic_symbols" | tr -d '()' | sort -u)
  for version in $versions; do
    if [[ $version =~ ^GLIBC_2\.([0-9]+)(\.[0-9]+)?$ ]]; then
      [ "${BASH_REMATCH[1]}" -le 17 ] || fail "needs $version"
    elif [[ $version != GLIBC_PRIVATE && $version =~ ^[A-Z]+_[0-9] ]]; then
      fail "needs $version"
    fi
  done
  if grep -q 'GLIBC_PRIVATE' <<<"$dynamic_symbols"; then
    fail "needs GLIBC_PRIVATE"
  fi
fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "needs nothing on the target but the kernel or glibc 2.17"
