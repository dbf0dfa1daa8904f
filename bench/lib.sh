# Shared by the benchmarks that run the installer in the sandbox: sourced,
# not run.

# Picks the tree whose installer is timed (default: build-release) and reads
# its build settings. Sets bench_root, bench_build, bench_installer,
# bench_host and bench_key.
bench_tree() {
  bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  bench_build=$(cd "${1:-$bench_root/build-release}" && pwd)
  bench_installer=$bench_build/installer
  [[ -x $bench_installer ]] || { echo "no $bench_installer" >&2; exit 1; }
  bench_host=$("$bench_root/tests/support/build_setting" "$bench_build" SERVICE_HOST)
  bench_key=$("$bench_root/tests/support/build_setting" "$bench_build" PRODUCT_KEY)
}

# Picks two release executables, A and B, to be timed side by side: each
# with its manifest beside it (A.manifest, as scripts/release writes it),
# both with the same host, key and trust store. Sets what bench_tree sets
# (the installer is A; the state and the test CA are under build-bench),
# and bench_other (B).
bench_pair() {
  bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  bench_build=$bench_root/build-bench
  local exe
  for exe in "$1" "$2"; do
    [[ -x $exe && -f $exe.manifest ]] ||
      { echo "no executable $exe with $exe.manifest beside it" >&2; exit 1; }
  done
  bench_installer=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  bench_other=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  bench_manifest=$bench_installer.manifest
  local name
  for name in SERVICE_HOST PRODUCT_KEY CLIENT_SHA256 CLIENT_SIGNING_KEYS; do
    [[ $(bench_setting "$name") == $(sed -n "s/^setting $name=//p" "$bench_other.manifest") ]] ||
      { echo "$1 and $2 differ in $name" >&2; exit 1; }
  done
  bench_host=$(bench_setting SERVICE_HOST)
  bench_key=$(bench_setting PRODUCT_KEY)
}

# Prints the build setting NAME of the installer timed: from the manifest
# of bench_pair's A, else from its tree.
bench_setting() {
  if [[ -n ${bench_manifest-} ]]; then
    sed -n "s/^setting $1=//p" "$bench_manifest"
  else
    "$bench_root/tests/support/build_setting" "$bench_build" "$1"
  fi
}

# Fails unless the installer trusts the client FILE.
bench_require_trusted() {
  local digest
  digest=$(sha256sum "$1" | cut -d' ' -f1)
  local trusted
  trusted=$(bench_setting CLIENT_SHA256)
  if [[ ,$trusted, != *,$digest,* ]]; then
    echo "$bench_installer does not trust $1; build it with" >&2
    echo "  -DCLIENT_SHA256=\"\$(tests/clients/trusted-digests)\"" >&2
    exit 1
  fi
}

# Makes a fresh state dir for the benchmark NAME; sets bench_state_dir.
bench_state() {
  bench_state_dir=$bench_build/bench-state/$1
  rm -rf "$bench_state_dir"
  mkdir -p "$bench_state_dir"
}

# Writes the scenario: the info endpoint accepts (alias "acme") and the
# download serves the FILEs in turn, the last one from then on (with nginx:
# the first until bench_serve_last). STATE/served lists the FILEs.
bench_scenario() {
  local answers="" file
  printf '%s\n' "$@" >"$bench_state_dir/served"
  for file in "$@"; do
    answers+="${answers:+, }{\"body_file\": \"$file\"}"
  done
  cat >"$bench_state_dir/scenario.json" <<JSON
{"routes": [
  {"target": "/APIV5/getinfo?key=$bench_key", "port": 443,
   "answers": [{"status": 200,
                "body": "{\"Status\":\"success\",\"Reseller_cmd\":\"acme\"}"}]},
  {"target": "$(bench_download_target)", "port": 80, "answers": [$answers]}
]}
JSON
}

bench_download_target() {
  echo "/APIV5/elfGo/$bench_key/tallowickvrl?key=$bench_key"
}

# Runs the sandbox with the scenario; ARGS are more sandbox options, then
# "--" and the command. The command sees BENCH_INSTALLER, RUNS and
# BENCH_STATE. With SERVER=nginx in the environment, or a link made by
# bench_link, Debian's nginx serves the FILEs of bench_scenario instead of
# the local service (bench_nginx_config).
bench_sandbox() {
  local -a server=(--scenario "$bench_state_dir/scenario.json")
  if [[ ${SERVER:-python} == nginx || -e $bench_state_dir/link ]]; then
    bench_nginx_config
    server=(--setup "source '$bench_root/bench/lib.sh' && bench_start_server")
  elif [[ ${SERVER:-python} != python ]]; then
    echo "SERVER is python or nginx, not $SERVER" >&2
    exit 1
  fi
  "$bench_root/tests/support/sandbox" --state "$bench_state_dir" \
    --host "$bench_host" --ca "$bench_build/test-ca" "${server[@]}" \
    --env "BENCH_INSTALLER=$bench_installer" --env "RUNS=${RUNS:-7}" \
    --env "BENCH_STATE=$bench_state_dir" "$@" ||
    { echo "bench failed; see $bench_state_dir/sandbox.log" >&2; exit 1; }
}

# nginx ------------------------------------------------------------------
#
# The same two endpoints as the scenario, from a real web server: the info
# endpoint over HTTPS with the test CA's server certificate, answering the
# accept record from a static file, and the client over plain HTTP from
# STATE/nginx/www/client, a link to the first FILE given to bench_scenario
# (bench_serve_last turns it to the last). Every path nginx writes (pid,
# logs, temp files) is under STATE/nginx. On a link (bench_link) it listens
# on the server's side of the link, else on loopback.

bench_server_address=10.77.0.2
bench_installer_address=10.77.0.1

bench_nginx_config() {
  local dir=$bench_state_dir/nginx address=127.0.0.1
  [[ -s $bench_state_dir/link ]] && address=$bench_server_address
  command -v nginx >/dev/null || PATH=$PATH:/usr/sbin
  command -v nginx >/dev/null ||
    { echo "no nginx; scripts/setup --bench installs nginx-light" >&2; exit 1; }
  [[ -s $bench_state_dir/served ]] ||
    { echo "this benchmark does not serve its files through bench_scenario: no nginx mode" >&2; exit 1; }
  mkdir -p "$dir/www" "$dir/temp"
  printf '%s' '{"Status":"success","Reseller_cmd":"acme"}' >"$dir/www/accept.json"
  ln -sfn "$(head -n 1 "$bench_state_dir/served")" "$dir/www/client"
  local download
  download=$(bench_download_target)
  download=${download%%\?*}
  cat >"$dir/nginx.conf" <<CONF
daemon on;
worker_processes 1;
user root;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  sendfile on;
  tcp_nopush on;
  server {
    listen $address:443 ssl;
    ssl_certificate $bench_build/test-ca/server.pem;
    ssl_certificate_key $bench_build/test-ca/server-key.pem;
    location = /APIV5/getinfo {
      if (\$arg_key != "$bench_key") { return 404; }
      default_type application/json;
      alias $dir/www/accept.json;
    }
    location / { return 404; }
  }
  server {
    listen $address:80;
    location = $download {
      if (\$arg_key != "$bench_key") { return 404; }
      default_type application/octet-stream;
      alias $dir/www/client;
    }
    location / { return 404; }
  }
}
CONF
}

# Inside the sandbox, as its setup step: the link, if there is one, then
# nginx (which leaves its master and worker running in the background; the
# sandbox kills them when it ends).
bench_start_server() {
  local dir=$SANDBOX_STATE/nginx
  local -a netns=()
  if [[ -s $SANDBOX_STATE/link ]]; then
    bench_link_up "$(cat "$SANDBOX_STATE/link")" || return 1
    netns=(ip netns exec bench-server)
  fi
  "${netns[@]}" nginx -q -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" ||
    { cat "$dir/error.log" >&2; return 1; }
}

# Inside the sandbox: from now on the download serves the last FILE given to
# bench_scenario, as the local service does after the first download.
bench_serve_last() {
  [[ -e $BENCH_STATE/nginx/www/client ]] || return 0
  ln -sfn "$(tail -n 1 "$BENCH_STATE/served")" "$BENCH_STATE/nginx/www/client"
}

# Shaped links ------------------------------------------------------------
#
# bench_link NAME (outside): the next sandbox puts the server (nginx) in a
# network namespace of its own, bench-server, joined to the installer's
# namespace by a virtual wire: a tap device on each side, a vde_switch on
# the installer's side and a wirefilter on the server's, which holds every
# frame back to the link's bandwidth and delay, both ways (this kernel has
# no netem). The service host resolves to the server's side. NAME is one
# of:
#   loopback     no link: nginx on loopback, as with SERVER=nginx
#   veth         a veth pair between the two namespaces: the kernel's own
#                wire, as fast as the cores go (no switch, no shaping)
#   unshaped     the wire as fast as it goes: what the others can reach
#   1gbit        1 Gbit/s (125000000 bytes/s), no added delay
#   100mbit      100 Mbit/s (12500000 bytes/s), 10 ms each way: a 20 ms
#                round trip
bench_link() {
  case $1 in
    loopback) : >"$bench_state_dir/link"; return 0 ;;
    veth) echo "$1" >"$bench_state_dir/link"; return 0 ;;
    unshaped | 1gbit | 100mbit) echo "$1" >"$bench_state_dir/link" ;;
    *) echo "no link named $1 (loopback, veth, unshaped, 1gbit, 100mbit)" >&2; exit 1 ;;
  esac
  command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
    { echo "no vde_switch or wirefilter; scripts/setup --bench installs them" >&2; exit 1; }
}

# The wirefilter options of the link NAME.
bench_link_options() {
  case $1 in
    unshaped) ;;
    1gbit) echo "-b 125000000" ;;
    100mbit) echo "-b 12500000 -d 10" ;;
  esac
}

# Inside the sandbox: makes the wire of the link NAME, addresses both ends, and names the server's end in /etc/hosts
# (the sandbox's hosts file is STATE/hosts, mounted there).
bench_link_up() {
  local state=$SANDBOX_STATE
  ip netns add bench-server || return 1
  ip netns exec bench-server ip link set lo up
  if [[ $1 == veth ]]; then
    ip link add bench-installer type veth peer name bench-server netns bench-server || return 1
    bench_link_addresses
    return
  fi
  vde_switch --hub --tap bench-installer --sock "$state/vde-switch" \
    --daemon --pidfile "$state/vde-switch.pid" </dev/null \
    >"$state/vde-switch.log" 2>&1 || return 1
  # wirefilter makes the server's tap in its own namespace, and plugs it
  # into the switch through the switch's socket.
  # shellcheck disable=SC2086
  ip netns exec bench-server wirefilter \
    -v "$state/vde-switch:tap://bench-server" $(bench_link_options "$1") \
    --daemon --pidfile "$state/wirefilter.pid" </dev/null \
    >"$state/wirefilter.log" 2>&1 || return 1
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    ip netns exec bench-server ip link show bench-server >/dev/null 2>&1 && break
    sleep 0.05
  done
  bench_link_addresses
}

# Inside the sandbox: addresses both ends of the link and names the
# server's end in /etc/hosts.
bench_link_addresses() {
  ip addr add "$bench_installer_address/30" dev bench-installer &&
    ip link set bench-installer up &&
    ip netns exec bench-server ip addr add "$bench_server_address/30" dev bench-server &&
    ip netns exec bench-server ip link set bench-server up || return 1
  printf '127.0.0.1 localhost\n%s %s\n' "$bench_server_address" "$SANDBOX_HOST" \
    >"$SANDBOX_STATE/hosts"
}

# Runs the command once and prints its wall time in nanoseconds.
bench_time() {
  local start
  start=$(date +%s%N)
  "$@"
  echo $(($(date +%s%N) - start))
}

bench_median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# The fastest and the slowest of the times in nanoseconds, in ms.
bench_range() {
  printf '%s\n' "$@" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 }
    END { printf "%.1f to %.1f ms", lo / 1e6, hi / 1e6 }'
}
bench_ms() { awk -v ns="$1" 'BEGIN { printf "%.1f ms", ns / 1e6 }'; }
# The rate, in Mbit/s, at which SIZE_MIB went by in NS nanoseconds.
bench_rate() { awk -v m="$1" -v ns="$2" 'BEGIN { printf "%.0f Mbit/s", m * 8388608 / ns * 1000 }'; }
# The spread of ratios: the quartiles and the extremes.
bench_spread() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    printf "quartiles %s to %s, all %s to %s", v[int((NR + 3) / 4)], v[int((3 * NR + 3) / 4)], v[1], v[NR] }'
}
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
