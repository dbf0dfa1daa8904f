#!/usr/bin/env bash
# demo-digest-warning.sh STATE
#
# Configures the project (the installer alone) with a table of service
# hosts and client settings, and checks that a configure warns exactly
# when a real service host is named while the demo client's digest is
# still trusted.
set -euo pipefail
cd "$(dirname "$0")/../.."
state=$(realpath -m "$1")
rm -rf "$state"
mkdir -p "$state"

demo=$(sha256sum <tests/clients/demo-client | cut -c1-64)
other=$(sha256sum <tests/clients/silent-client | cut -c1-64)
key=RWQ$(printf 'A%.0s' $(seq 53))

# expected warning (yes/no) | what | cmake arguments
rows=(
  "yes|real host, digest list left at its default|-DSERVICE_HOST=updates.acme.com"
  "yes|real host, demo digest among others|-DSERVICE_HOST=updates.acme.com -DCLIENT_SHA256=$other,$demo"
  "yes|real IPv4 address, default digest list|-DSERVICE_HOST=203.0.113.7"
  "no|real host, signatures alone|-DSERVICE_HOST=updates.acme.com -DCLIENT_SHA256= -DCLIENT_SIGNING_KEYS=$key"
  "no|real host, its own client digest|-DSERVICE_HOST=updates.acme.com -DCLIENT_SHA256=$other"
  "no|the project's own host|"
  "no|a host under .test|-DSERVICE_HOST=updates.example.test"
  "no|a host under example.com|-DSERVICE_HOST=updates.example.com"
)
failures=0
n=0
for row in "${rows[@]}"; do
  IFS='|' read -r expected what args <<<"$row"
  n=$((n + 1))
  # shellcheck disable=SC2086
  if ! cmake -S . -B "$state/$n" -G Ninja -DBUILD_TESTING=OFF $args \
      >"$state/$n.log" 2>&1; then
    tail -n 20 "$state/$n.log"
    echo "FAIL: $what: the configure failed"
    failures=1
    continue
  fi
  warned=no
  # CMake wraps a warning's lines.
  tr -s ' \n' '  ' <"$state/$n.log" | grep -q "still trusts the demo client" &&
    warned=yes
  if [ "$warned" != "$expected" ]; then
    echo "FAIL: $what: warning $warned, expected $expected"
    failures=1
  else
    echo "ok: $what: warning $warned"
  fi
done
[ "$failures" -eq 0 ] && rm -rf "$state"
exit "$failures"
