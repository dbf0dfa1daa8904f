#!/usr/bin/env bash
# minisign_cases.sh DIR COUNT: COUNT key pairs made by Debian's minisign, each
# signing a file of random bytes (prehashed, the form the installer takes)
# with a trusted comment, as edge_cases.py's lines: the file signature
# (Ed25519 over the file's BLAKE2b-512) and the global signature (over the
# signature and the trusted comment), both VALID.
set -euo pipefail
dir=$1 count=$2
mkdir -p "$dir"
for ((i = 0; i < count; i++)); do
  minisign -G -f -W -p "$dir/k$i.pub" -s "$dir/k$i.key" >/dev/null
  head -c $((RANDOM * 7 + i)) /dev/urandom >"$dir/f$i"
  minisign -S -s "$dir/k$i.key" -m "$dir/f$i" -t "file:tallowickvrl timestamp:$((1700000000 + i))" >/dev/null
  python3 - "$dir" "$i" <<'PY'
import base64, hashlib, sys
d, i = sys.argv[1], sys.argv[2]
key = base64.b64decode(open(f"{d}/k{i}.pub").read().splitlines()[1])[10:]
lines = open(f"{d}/f{i}.minisig").read().splitlines()
sig_line = base64.b64decode(lines[1])
assert sig_line[:2] == b"ED"
sig = sig_line[10:]
comment = lines[2][len("trusted comment: "):].encode()
global_sig = base64.b64decode(lines[3])
digest = hashlib.blake2b(open(f"{d}/f{i}", "rb").read(), digest_size=64).digest()
print(f"minisign-{i}-file", key.hex(), digest.hex(), sig.hex(), 1)
print(f"minisign-{i}-global", key.hex(), (sig + comment).hex(), global_sig.hex(), 1)
PY
done
