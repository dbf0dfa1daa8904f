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

# Fails unless the installer trusts the client FILE.
bench_require_trusted() {
  local digest
  digest=$(sha256sum "$1" | cut -d' ' -f1)
  local trusted
  trusted=$("$bench_root/tests/support/build_setting" "$bench_build" CLIENT_SHA256)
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
# download serves the FILEs in turn, the last one from then on.
bench_scenario() {
  local answers="" file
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
# "--" and the command. The command sees BENCH_INSTALLER and RUNS.
bench_sandbox() {
  "$bench_root/tests/support/sandbox" --state "$bench_state_dir" \
    --host "$bench_host" --ca "$bench_build/test-ca" \
    --scenario "$bench_state_dir/scenario.json" \
    --env "BENCH_INSTALLER=$bench_installer" --env "RUNS=${RUNS:-7}" "$@" ||
    { echo "bench failed; see $bench_state_dir/sandbox.log" >&2; exit 1; }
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

bench_ms() { awk -v ns="$1" 'BEGIN { printf "%.1f ms", ns / 1e6 }'; }
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
