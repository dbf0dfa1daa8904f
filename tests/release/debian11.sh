#!/usr/bin/env bash
# Runs the release executable inside a Debian 11 root, which has an older
# glibc and neither OpenSSL nor libcurl. Each case gets network and mount
# namespaces of its own, a throw-away copy of the root (an overlay on tmpfs)
# and, where it needs one, an HTTPS listener on loopback that stands in for
# the service and notes what reaches it.
#
#   debian11.sh INSTALLER ROOT SERVICE_HOST VERSION CASE
#
# CASE: version, host-lookup, trust-store or openssl-config.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs root (namespaces, mounts, chroot)"
    exit 77
  fi
  if [ ! -f "$2/.complete" ]; then
    echo "no Debian 11 root at $2"
    exit 77
  fi
  scratch=$(mktemp -d)
  trap 'rmdir "$scratch"' EXIT
  status=0
  unshare --net --mount --fork -- bash "$0" --inside "$scratch" "$@" ||
    status=$?
  exit "$status"
fi

scratch=$2 installer=$3 root=$4 host=$5 version=$6 case_name=$7
here=$(cd "$(dirname "$0")" && pwd)
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# --- the namespace and the keys -------------------------------------------
mount --make-rprivate /
mount -t tmpfs release-test "$scratch"
ip link set lo up
is_address=false
listen_address=127.0.0.1
if [[ $host =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  is_address=true
  listen_address=$host
  [ "$host" = 127.0.0.1 ] || ip addr add "$host/32" dev lo
fi

pki=$scratch/pki
mkdir -p "$pki"
make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
    -nodes -keyout "$pki/$1.key" -out "$pki/$1.pem" -days 2 \
    -subj "/CN=release test $1" \
    -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign 2>/dev/null
}
make_ca ca
make_ca other-ca  # Trusted by nobody: signed nothing that the listener shows.
if $is_address; then name="IP:$host"; else name="DNS:$host"; fi
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$pki/server.key" -subj "/CN=$host" 2>/dev/null |
  openssl x509 -req -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -days 2 \
    -extfile <(printf 'subjectAltName=%s\n' "$name") \
    -out "$pki/server.pem" 2>/dev/null

# --- a fresh copy of the root for each run ---------------------------------
target=$scratch/root
run_number=0

fresh_root() {
  if mountpoint -q "$target"; then umount "$target"; fi
  run_number=$((run_number + 1))
  local layer=$scratch/layer-$run_number
  mkdir -p "$layer/upper" "$layer/work" "$target"
  mount -t overlay release-root \
    -o "lowerdir=$root,upperdir=$layer/upper,workdir=$layer/work" "$target"
  mkdir -p "$target/opt/release"
  cp "$installer" "$target/opt/release/installer"
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" >"$target/etc/hosts"
  printf 'hosts: files dns\n' >"$target/etc/nsswitch.conf"
  # Nothing answers there: a lookup that reaches DNS fails at once.
  printf 'nameserver 127.0.0.1\n' >"$target/etc/resolv.conf"
}

# Puts a file of the root at PATH with the contents of SOURCE.
place() {
  mkdir -p "$(dirname "$target$2")"
  cp "$1" "$target$2"
}

listener_pid=""
listener_log=$scratch/listener.log

start_listener() {
  stop_listener
  : >"$listener_log"
  rm -f "$scratch/ready"
  python3 "$here/https_listener.py" "$listen_address" 443 "$pki/server.pem" \
    "$pki/server.key" "$listener_log" "$scratch/ready" &
  listener_pid=$!
  local tries=0
  until [ -f "$scratch/ready" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$listener_pid" 2>/dev/null; then
      echo "the listener did not start"
      exit 1
    fi
    sleep 0.1
  done
}

stop_listener() {
  [ -n "$listener_pid" ] || return 0
  kill "$listener_pid" 2>/dev/null || true
  wait "$listener_pid" 2>/dev/null || true
  listener_pid=""
}
trap stop_listener EXIT

# run_installer [NAME=VALUE ...] -- [ARGUMENT ...]: runs the executable in
# the root with only the given environment (and PATH).
run_installer() {
  local environment=(PATH=/usr/sbin:/usr/bin:/sbin:/bin)
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    environment+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  exit_status=0
  env -i "${environment[@]}" chroot "$target" /opt/release/installer "$@" \
    >"$scratch/stdout" 2>"$scratch/stderr" </dev/null || exit_status=$?
}

# The run ended normally (status 0) and wrote nothing to standard error.
expect_clean_end() {
  [ "$exit_status" -eq 0 ] || fail "$1: exit status $exit_status"
  [ ! -s "$scratch/stderr" ] ||
    fail "$1: standard error: $(head -c 300 "$scratch/stderr")"
}

# The listener got the info request over a verified TLS connection.
expect_request() {
  grep -q "^request GET /APIV5/getinfo?key=" "$listener_log" ||
    fail "$1: no info request arrived ($(tr '\n' ';' <"$listener_log"))"
}

# Connections came, but no request: the installer did not trust the
# listener's certificate.
expect_rejected() {
  grep -q '^connection' "$listener_log" ||
    fail "$1: the installer never connected"
  if grep -q '^request' "$listener_log"; then
    fail "$1: a request arrived although the certificate is not trusted"
  fi
}

# --- the cases --------------------------------------------------------------

case_version() {
  fresh_root
  local option
  for option in -v --version; do
    run_installer -- "$option"
    expect_clean_end "$option"
    [ "$(cat "$scratch/stdout"; echo .)" = "$version." ] ||
      fail "$option: printed '$(head -c 200 "$scratch/stdout")'"
  done
}

# The root's glibc has modules of its own for "hesiod" and "compat"; a
# static glibc that loads either aborts.
case_host_lookup() {
  if $is_address; then
    echo "the service host is an address: no host name to look up"
    exit 77
  fi
  fresh_root
  printf 'hosts: hesiod compat files dns\n' >"$target/etc/nsswitch.conf"
  place "$pki/ca.pem" /opt/pki/ca.pem
  start_listener
  run_installer SSL_CERT_FILE=/opt/pki/ca.pem
  expect_clean_end "host lookup"
  expect_request "host lookup"
}

# One row: a description, the expected outcome (request or rejected), then
# steps to prepare the root, separated by ';' and each one of:
#   file:SOURCE:PATH  place pki/SOURCE at PATH
#   hash:SOURCE:DIR   place pki/SOURCE as DIR/<its hash>.0
#   env:NAME=VALUE    set NAME for the run
trust_store_row() {
  local description=$1 expected=$2 steps=$3 step
  local environment=()
  fresh_root
  IFS=';' read -r -a step_list <<<"$steps"
  for step in "${step_list[@]}"; do
    IFS=':' read -r kind first second <<<"$step"
    case $kind in
      file) place "$pki/$first" "$second" ;;
      hash)
        local hash
        hash=$(openssl x509 -hash -noout -in "$pki/$first")
        place "$pki/$first" "$second/$hash.0"
        ;;
      env) environment+=("${step#env:}") ;;
      "") ;;
      *) echo "bad step $step"; exit 1 ;;
    esac
  done
  start_listener
  run_installer "${environment[@]}"
  stop_listener
  expect_clean_end "$description"
  if [ "$expected" = request ]; then
    expect_request "$description"
  else
    expect_rejected "$description"
  fi
}

case_trust_store() {
  local deb=/etc/ssl/certs/ca-certificates.crt
  local rhel=/etc/pki/tls/certs/ca-bundle.crt
  trust_store_row "no trust store at all" rejected ""
  trust_store_row "Debian, Ubuntu bundle" request "file:ca.pem:$deb"
  trust_store_row "RHEL, CentOS, Fedora bundle" request "file:ca.pem:$rhel"
  trust_store_row "RHEL, CentOS 7 and later bundle" request \
    "file:ca.pem:/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"
  trust_store_row "SUSE bundle" request "file:ca.pem:/etc/ssl/ca-bundle.pem"
  trust_store_row "Alpine bundle" request "file:ca.pem:/etc/ssl/cert.pem"
  trust_store_row "hashed /etc/ssl/certs" request "hash:ca.pem:/etc/ssl/certs"
  trust_store_row "hashed RHEL 9 directory" request \
    "hash:ca.pem:/etc/pki/ca-trust/extracted/pem/directory-hash"
  trust_store_row "the first bundle present wins" rejected \
    "file:other-ca.pem:$deb;file:ca.pem:$rhel"
  trust_store_row "SSL_CERT_FILE before the bundles" request \
    "file:other-ca.pem:$deb;file:ca.pem:/opt/own/ca.pem;env:SSL_CERT_FILE=/opt/own/ca.pem"
  trust_store_row "SSL_CERT_FILE replaces the bundle" rejected \
    "file:ca.pem:$deb;file:other-ca.pem:/opt/own/other.pem;env:SSL_CERT_FILE=/opt/own/other.pem"
  trust_store_row "SSL_CERT_DIR, a list" request \
    "hash:other-ca.pem:/opt/own/a;hash:ca.pem:/opt/own/b;env:SSL_CERT_DIR=/opt/own/a:/opt/own/b"
  trust_store_row "a build machine's OpenSSL directory is not used" rejected \
    "file:ca.pem:/usr/lib/ssl/cert.pem;hash:ca.pem:/usr/lib/ssl/certs"
}

# A configuration that leaves OpenSSL without any algorithm: only the
# "null" provider is active.
write_hostile_config() {
  cat >"$1" <<'CONFIG'
openssl_conf = hostile
[hostile]
providers = hostile_providers
[hostile_providers]
null = null_provider
[null_provider]
activate = 1
CONFIG
}

case_openssl_config() {
  write_hostile_config "$scratch/hostile.cnf"
  # It does break an OpenSSL that reads it.
  if OPENSSL_CONF=$scratch/hostile.cnf openssl dgst -sha256 /dev/null \
      >/dev/null 2>&1; then
    echo "the hostile configuration leaves OpenSSL working; the test proves nothing"
    exit 1
  fi
  fresh_root
  place "$pki/ca.pem" /opt/pki/ca.pem
  place "$scratch/hostile.cnf" /opt/hostile.cnf
  start_listener
  run_installer SSL_CERT_FILE=/opt/pki/ca.pem OPENSSL_CONF=/opt/hostile.cnf
  expect_clean_end "OPENSSL_CONF"
  expect_request "OPENSSL_CONF"

  # The default file of this machine's OpenSSL, where a static libcrypto
  # built here would look.
  fresh_root
  place "$pki/ca.pem" /opt/pki/ca.pem
  place "$scratch/hostile.cnf" /usr/lib/ssl/openssl.cnf
  start_listener
  run_installer SSL_CERT_FILE=/opt/pki/ca.pem
  expect_clean_end "default configuration file"
  expect_request "default configuration file"
}

case "$case_name" in
  version) case_version ;;
  host-lookup) case_host_lookup ;;
  trust-store) case_trust_store ;;
  openssl-config) case_openssl_config ;;
  *) echo "unknown case $case_name"; exit 2 ;;
esac
stop_listener
if mountpoint -q "$target"; then umount "$target"; fi
[ "$failures" -eq 0 ] || exit 1
echo "passed: $case_name"
