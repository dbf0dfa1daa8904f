// The release executable's whole accepted run in the sandbox, against the
// local service, under system-call filters that stand for older kernels and
// for container runtimes' seccomp profiles (syscall_filter.cc): the probes,
// the fetch, the download, the verification, the chmod through bash, the
// alias link and the client's run with its output relayed. Each run looks
// the service host up through the release's resolver, either in the
// sandbox's /etc/hosts or, with a hosts file that does not name it, from a
// DNS server on loopback. Everything the installer starts runs under the
// same filter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/installer_run.h"
#include "tests/support/process_trace.h"

namespace {

using test_support::Json;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;

struct Filter {
  const char* name;
  const char* mode;  // syscall_filter's MODE
  // Run under `setarch --uname-2.6`: uname reports a 2.6 kernel.
  bool old_uname;
  // What syscall_probe prints under the filter.
  const char* probe_output;
  // OpenSSL finds no getrandom and a kernel older than 4.8, and waits for
  // /dev/random. It would leave a 1-byte System V shared-memory segment
  // (key 0x72, OPENSSL_RAND_SEED_DEVRANDOM_SHM_ID) as its mark; the network
  // child's filter refuses shmget (and the child has an IPC namespace of
  // its own), so no run leaves one.
  bool openssl_waits;
  // The installer runs in a mount namespace of its own without /proc (a
  // chroot, some containers).
  bool no_proc = false;
  // The network child is confined (else the installer makes the requests
  // itself).
  bool separated = true;
};

void PrintTo(const Filter& filter, std::ostream* out) {
  *out << filter.mode << (filter.old_uname ? " with uname 2.6" : "")
       << (filter.no_proc ? " without /proc" : "");
}

// Where the service host is found.
enum class Lookup { hosts_file, dns };

void PrintTo(Lookup lookup, std::ostream* out) {
  *out << (lookup == Lookup::dns ? "DNS" : "/etc/hosts");
}

// System call numbers: 157 prctl (PR_SET_SECCOMP), 311 process_vm_writev,
// 314 sched_setattr, 317 seccomp, 334 rseq, 424 pidfd_send_signal,
// 435 clone3.
const Filter filters[] = {
    {"Linux310", "linux-3.10", true,
     "157 other\n311 other\n314 ENOSYS\n317 ENOSYS\n334 ENOSYS\n424 ENOSYS\n"
     "435 ENOSYS\n",
     true},
    {"Linux418", "linux-4.18", false,
     "157 other\n311 other\n314 other\n317 other\n334 other\n424 ENOSYS\n"
     "435 ENOSYS\n",
     false},
    {"Clone3Refused", "clone3-eperm", false,
     "157 other\n311 other\n314 other\n317 other\n334 other\n424 other\n"
     "435 EPERM\n",
     false},
    {"From424Refused", "eperm-from-424", false,
     "157 other\n311 other\n314 other\n317 other\n334 other\n424 EPERM\n"
     "435 EPERM\n",
     false},
    // Without close_range, glibc's posix_spawn lists /proc/self/fd to close
    // descriptors; here it cannot.
    {"Linux418NoProc", "linux-4.18", false,
     "157 other\n311 other\n314 other\n317 other\n334 other\n424 ENOSYS\n"
     "435 ENOSYS\n",
     false, true},
    // No filter of one's own: the network child cannot be confined, and the
    // installer makes the requests itself.
    {"SeccompRefused", "seccomp-eperm", false,
     "157 EPERM\n311 other\n314 other\n317 EPERM\n334 other\n424 other\n"
     "435 other\n",
     false, false, false},
    // A kernel without seccomp: the same, by the kernel's own answers.
    {"NoSeccompKernel", "no-seccomp", false,
     "157 other\n311 other\n314 other\n317 ENOSYS\n334 other\n424 other\n"
     "435 other\n",
     false, false, false},
};

std::vector<std::string> filtered(const Filter& filter,
                                  std::vector<std::string> command) {
  std::vector<std::string> argv;
  // Every /proc mount goes (the sandbox's own lies over the machine's),
  // and the command runs only once none is left.
  if (filter.no_proc)
    argv = {"unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "while umount -l /proc 2>/dev/null; do :; done; "
            "[ ! -e /proc/self ] && exec \"$@\"",
            "without-proc"};
  if (filter.old_uname)
    argv.insert(argv.end(), {"setarch", "x86_64", "--uname-2.6"});
  argv.push_back(SYSCALL_FILTER);
  argv.push_back(filter.mode);
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::string output_of(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& arg : argv) command += "'" + arg + "' ";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"),
                                             pclose);
  if (!pipe)
    return "popen failed";
  std::string output;
  std::array<char, 256> buffer;
  for (std::size_t n;
       (n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;)
    output.append(buffer.data(), n);
  return output;
}

// The client and alias paths, and "shm KEY BYTES" for each System V
// shared-memory segment.
const std::string inspect_snippet =
    test_support::describe_paths(
        {test_support::client_path, test_support::alias_path("acme")}) +
    "ipcs -m | awk '$1 ~ /^0x/ { print \"shm\", $1, $5 }'\n";

// Inside the sandbox, before the run: /etc/hosts without the service host,
// /etc/resolv.conf naming 127.0.0.53, and a DNS server there that answers
// 127.0.0.1 for the service host and logs each query to STATE/dns.log.
std::string dns_setup() {
  const std::string host = test_support::service_host();
  return std::string(R"sh(set -e
printf '127.0.0.1 localhost\n' >"$SANDBOX_STATE/hosts-without-service"
mount --bind "$SANDBOX_STATE/hosts-without-service" /etc/hosts
printf 'nameserver 127.0.0.53\n' >"$SANDBOX_STATE/resolv.conf"
mount --bind "$SANDBOX_STATE/resolv.conf" /etc/resolv.conf
python3 )sh") +
         DNS_RESPONDER +
         R"sh( "$SANDBOX_STATE/dns.log" "$SANDBOX_STATE/dns.ready" \
  )sh" + host +
         R"sh(=127.0.0.1 -- 127.0.0.53 </dev/null >/dev/null 2>&1 &
for i in $(seq 100); do
  [ -e "$SANDBOX_STATE/dns.ready" ] && exit 0
  sleep 0.05
done
exit 1)sh";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

class FilteredRun : public testing::TestWithParam<Filter> {};

// The filter refuses what its mode says, and only that: the runs below
// stand where they claim to.
TEST_P(FilteredRun, FilterRefusesTheCallsOfItsMode) {
  EXPECT_EQ(output_of(filtered(GetParam(), {SYSCALL_PROBE})),
            GetParam().probe_output);
}

INSTANTIATE_TEST_SUITE_P(Filters, FilteredRun, testing::ValuesIn(filters),
                         [](const testing::TestParamInfo<Filter>& info) {
                           return std::string(info.param.name);
                         });

class FilteredInstall
    : public testing::TestWithParam<std::tuple<Filter, Lookup>> {};

TEST_P(FilteredInstall, AcceptedRunInstallsAndRunsTheClient) {
  const auto& [filter, lookup] = GetParam();
  SandboxOptions options;
  options.scenario = test_support::install_scenario(
      "acme", {test_support::serve_client("demo-client")});
  options.command = filtered(filter, {test_support::installer_under_test()});
  options.inspect = inspect_snippet;
  if (lookup == Lookup::dns)
    options.setup = dns_setup();
  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n" + test_support::demo_output);
  EXPECT_EQ(run.stderr_bytes, "");
  auto state = run.inspected_by_key();
  EXPECT_EQ(state["/usr/bin/tallowickvrl"],
            test_support::client_entry("demo-client", "755"));
  EXPECT_EQ(state["/usr/bin/acmevrl"], "link /usr/bin/tallowickvrl");
  EXPECT_EQ(state["shm"], "");
  // The probe and the fetch over TLS, then the download over plain HTTP.
  EXPECT_EQ(run.requests(test_support::info_target()).size(), 2u);
  EXPECT_EQ(run.connections(/*tls=*/true), 1);
  std::vector<Json> downloads = run.requests(test_support::download_target());
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["port"], 80);
  if (lookup == Lookup::dns) {
    const std::string query =
        "query 127.0.0.53 " + test_support::service_host() + " A\n";
    EXPECT_NE(read_file(run.state_dir + "/dns.log").find(query),
              std::string::npos);
  }
}

// Under each filter the network child is confined and makes every network
// socket of the run, as an id of its own; or, where it cannot be confined, the
// installer makes them all itself, and the run is the same.
TEST_P(FilteredRun, TheNetworkPhaseIsSeparatedOrStaysInTheInstaller) {
  SandboxOptions options;
  options.scenario = test_support::install_scenario(
      "acme", {test_support::serve_client("demo-client")});
  std::string command;
  for (const std::string& arg :
       filtered(GetParam(), {test_support::installer_under_test()}))
    command += "'" + arg + "' ";
  options.command = {"/bin/sh", "-c", test_support::traced(command)};
  options.inspect = test_support::print_traces;
  SandboxRun run = run_in_sandbox(options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n" + test_support::demo_output);
  test_support::SocketsByUid found =
      test_support::sockets_by_uid(run.inspect_output);
  EXPECT_EQ(found.unparsed, "");
  const int uid = test_support::child_uid(found);
  if (GetParam().separated) {
    EXPECT_EQ(found.network_sockets.count(0), 0u);
    EXPECT_GE(uid, test_support::first_child_id);
    EXPECT_LE(uid, test_support::last_child_id);
    EXPECT_GE(found.network_sockets[uid], 2);
  } else {
    EXPECT_EQ(uid, -1);
    EXPECT_GE(found.network_sockets[0], 2);
  }
}

// A client of 16 MiB, the size of a static one, relayed by the network
// child and written by the installer. The run installs the whole client
// under every filter.
TEST_P(FilteredRun, ALargeClientInstallsWhole) {
  // One file a test: the filters' tests run side by side.
  const std::string bulky = testing::TempDir() + "bulky-client-16-" +
                            GetParam().name + "-" +
                            std::to_string(::getpid());
  ASSERT_EQ(std::system(("'" + test_support::client_file("make-bulky") +
                         "' 16 >'" + bulky + "'")
                            .c_str()),
            0);
  SandboxOptions options;
  options.scenario = test_support::install_scenario(
      "acme", {test_support::serve_file(bulky)});
  options.command =
      filtered(GetParam(), {test_support::installer_under_test()});
  options.inspect = inspect_snippet;
  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\ntallowick bulky client: try-install\n");
  EXPECT_EQ(run.stderr_bytes, "");
  auto state = run.inspected_by_key();
  EXPECT_EQ(state["/usr/bin/tallowickvrl"],
            "file 755 " + test_support::digest_of(bulky));
  EXPECT_EQ(state["/usr/bin/acmevrl"], "link /usr/bin/tallowickvrl");
  std::remove(bulky.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilteredInstall,
    testing::Combine(testing::ValuesIn(filters),
                     testing::Values(Lookup::hosts_file, Lookup::dns)),
    [](const testing::TestParamInfo<std::tuple<Filter, Lookup>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Lookup::dns ? "Dns" : "HostsFile");
    });

}  // namespace
