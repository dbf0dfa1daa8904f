// The network child, seen from outside: no process that runs as root makes
// a network socket in a whole run; the child runs as nobody with
// no_new_privs and a system-call filter; a trust store that only root can
// read is read before the drop; an installer whose child tries what a
// compromised parser would gets every attempt refused and ends as the
// hostile answer alone would end it; and where the child cannot take
// another uid (a user namespace that maps root alone), the run is what it
// always was.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/installer_run.h"
#include "tests/support/proc_status.h"
#include "tests/support/process_trace.h"

namespace {

namespace fs = std::filesystem;
using test_support::answer;
using test_support::child_uid;
using test_support::demo_output;
using test_support::install_scenario;
using test_support::installer_under_test;
using test_support::Json;
using test_support::print_traces;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::serve_client;
using test_support::sockets_by_uid;
using test_support::SocketsByUid;
using test_support::traced;
using test_support::unverified_line;

const Json accepted_install =
    install_scenario("", {serve_client("demo-client")});

// LeakSanitizer cannot run under ptrace: a sanitized installer under strace
// leaves its leaks unchecked (the other tests check them).
const std::string no_leak_check_under_strace = "ASAN_OPTIONS=detect_leaks=0";

// Runs the installer under test with `options` under strace, every process
// followed, and gives what the trace says of the network sockets each uid
// made.
SocketsByUid traced_run(SandboxOptions options, SandboxRun& run) {
  options.command = {"/bin/sh", "-c", traced(installer_under_test())};
  options.env.push_back(no_leak_check_under_strace);
  options.inspect = print_traces;
  run = run_in_sandbox(options);
  return sockets_by_uid(run.inspect_output);
}

// Every network socket was made by the child, as an id of its own, with
// its filter in force: the HTTPS and the HTTP connection at least.
void expect_separated(SocketsByUid& found) {
  EXPECT_EQ(found.network_sockets.count(0), 0u)
      << "sockets made as root: " << found.network_sockets[0];
  const int uid = child_uid(found);
  EXPECT_GE(uid, test_support::first_child_id);
  EXPECT_LE(uid, test_support::last_child_id);
  EXPECT_GE(found.network_sockets[uid], 2);
  EXPECT_EQ(found.unfiltered_sockets.size(), 0u);
}

TEST(Confinement, NoProcessRunningAsRootMakesANetworkSocket) {
  SandboxOptions options;
  options.scenario = accepted_install;
  SandboxRun run;
  SocketsByUid found = traced_run(options, run);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n" + demo_output);
  EXPECT_EQ(found.unparsed, "");
  expect_separated(found);
}

// The status of the process named installer-net, once its filter is in
// place, copied while the run waits on a slow answer; then the run ends.
// `prefix` starts the installer (setpriv with supplementary groups).
std::string watch_child_status(const std::string& prefix) {
  return prefix + test_support::installer_under_test() +
         " > \"$TMPDIR/stdout\" & pid=$!\n"
         "while kill -0 $pid 2>/dev/null && ! [ -s \"$TMPDIR/child\" ]; do\n"
         "  for s in /proc/[0-9]*/status; do\n"
         "    if grep -q '^Name:.installer-net$' \"$s\" 2>/dev/null &&\n"
         "       grep -q '^Seccomp:.2$' \"$s\" 2>/dev/null; then\n"
         "      cat \"$s\" > \"$TMPDIR/child\"\n"
         "      ppid=$(sed -n 's/^PPid:.//p' \"$TMPDIR/child\")\n"
         "      cat /proc/$ppid/status > \"$TMPDIR/parent\"\n"
         "    fi\n"
         "  done\n"
         "done\n"
         "wait $pid\n"
         "cat \"$TMPDIR/stdout\"\n";
}

// Started with supplementary groups, the child keeps none of them; it runs
// in a session of its own (no terminal), as an id of its own.
TEST(Confinement, TheNetworkChildRunsAsAnIdOfItsOwnWithNoNewPrivsAndAFilter) {
  SandboxOptions options;
  // Each info answer comes one byte every 20 ms: the child lives a few
  // seconds.
  options.scenario = install_scenario("", {serve_client("demo-client")});
  options.scenario["routes"][0]["answers"][0]["byte_interval"] = 0.02;
  options.command = {"/bin/sh", "-c",
                     watch_child_status("setpriv --groups 4,27 -- ")};
  options.inspect =
      "cat \"$SANDBOX_STATE/tmp/child\"; echo ===; "
      "cat \"$SANDBOX_STATE/tmp/parent\"";
  SandboxRun run = run_in_sandbox(options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n" + demo_output);
  const std::size_t split = run.inspect_output.find("===");
  ASSERT_NE(split, std::string::npos);
  auto child = test_support::status_fields(run.inspect_output.substr(0, split));
  auto parent = test_support::status_fields(run.inspect_output.substr(split));
  const std::string id = child["Uid"].substr(0, child["Uid"].find('\t'));
  EXPECT_GE(std::atoi(id.c_str()), 61184);
  EXPECT_LE(std::atoi(id.c_str()), 65519);
  const std::string four = id + "\t" + id + "\t" + id + "\t" + id;
  EXPECT_EQ(child["Uid"], four);
  EXPECT_EQ(child["Gid"], four);
  EXPECT_EQ(parent["Groups"], "4 27");
  EXPECT_EQ(child["Groups"], "");
  EXPECT_EQ(child["NSsid"], child["NSpid"]) << "a session of its own";
  EXPECT_EQ(child["NoNewPrivs"], "1");
  EXPECT_EQ(child["Seccomp"], "2");
  EXPECT_EQ(child["CapEff"], "0000000000000000");
  EXPECT_EQ(child["CapPrm"], "0000000000000000");
  // The installer itself stays root and unfiltered.
  EXPECT_EQ(parent["Uid"], "0\t0\t0\t0");
  EXPECT_EQ(parent["Seccomp"], "0");
}

// A bundle that only root can read (mode 0600, in a directory of mode
// 0700): the child reads it before it gives up root.
TEST(Confinement, ATrustStoreOnlyRootCanReadServesTheChild) {
  const std::string dir = test_support::fresh_test_dir("root-only-ca");
  ASSERT_FALSE(dir.empty());
  const std::string bundle = dir + "/bundle.pem";
  fs::copy_file(test_support::test_ca_dir() + "/ca.pem", bundle);
  ::chmod(bundle.c_str(), 0600);
  ::chmod(dir.c_str(), 0700);
  SandboxOptions options;
  options.scenario = accepted_install;
  options.env = {"SSL_CERT_FILE=" + bundle};
  SandboxRun run = run_in_sandbox(options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n" + demo_output);
}

// The name OpenSSL looks a certificate up by in a hashed directory.
std::string subject_hash(const std::string& certificate) {
  std::string hash;
  if (FILE* out = ::popen(
          ("openssl x509 -hash -noout -in '" + certificate + "'").c_str(),
          "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, out) != nullptr)
      hash = line;
    ::pclose(out);
  }
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

// A certificate directory whose certificates are looked up after the drop:
// where nobody may read it, the network phase stays in the installer, as
// root, and the run is what it was; where anyone may, the child serves.
TEST(Confinement, ACertificateOnlyRootCanReadKeepsTheRequestsInRoot) {
  struct Case {
    const char* mode;
    const char* certificate_mode;
    bool separated;
  };
  for (const Case& c : {Case{"0755", "0644", true}, Case{"0700", "0644", false},
                        Case{"0755", "0600", false}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.certificate_mode);
    // In the sandbox's own /run, so that only the directory's mode decides
    // (a checkout may lie below a directory that nobody cannot search).
    const std::string dir = "/run/ca-dir";
    const std::string ca = test_support::test_ca_dir() + "/ca.pem";
    SandboxOptions options;
    options.scenario = accepted_install;
    options.trust_test_ca = false;  // found through the directory alone
    const std::string certificate = dir + "/" + subject_hash(ca) + ".0";
    options.setup = "mkdir " + dir + " && cp '" + ca + "' " + certificate +
                    " && chmod " + c.certificate_mode + " " + certificate +
                    " && chmod " + c.mode + " " + dir;
    options.env = {"SSL_CERT_DIR=" + dir};
    SandboxRun run;
    SocketsByUid found = traced_run(options, run);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes, "\n" + demo_output);
    EXPECT_EQ(found.unparsed, "");
    if (c.separated) {
      expect_separated(found);
    } else {
      EXPECT_EQ(child_uid(found), -1);
      EXPECT_GE(found.network_sockets[0], 2);
    }
  }
}

// A user namespace that maps a range of ids, nobody among them (rootless
// Podman, Docker's userns-remap): the child becomes nobody there, and the
// run is the ordinary one.
TEST(Confinement, AUserNamespaceThatMapsNobodyTooKeepsTheSeparation) {
  SandboxOptions options;
  options.scenario = accepted_install;
  options.wrapper = {USERNS_RANGE};
  SandboxRun run;
  SocketsByUid found = traced_run(options, run);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n" + demo_output);
  EXPECT_EQ(run.stderr_bytes, "");
  EXPECT_EQ(found.unparsed, "");
  expect_separated(found);
}

// The child of compromised_installer tries, before each request, what a
// parser a hostile answer had taken over would try; the kernel refuses
// each, and the run ends as the hostile answer (an untrusted client) ends
// it with the ordinary installer.
TEST(Confinement,
     ACompromisedChildIsRefusedEverythingAndTheRunEndsAsTheAnswerSays) {
  const Json hostile = install_scenario(
      "x", {answer(200, "#!/bin/sh\necho not a trusted build\n")});
  SandboxOptions ordinary;
  ordinary.scenario = hostile;
  ordinary.inspect = "ls -A \"$SANDBOX_STATE/usr-bin-upper\"";
  const SandboxRun expected = run_in_sandbox(ordinary);
  ASSERT_EQ(expected.stdout_bytes,
            "\n" + unverified_line(test_support::not_a_trusted_build));

  SandboxOptions compromised = ordinary;
  // The child's standard error through a pipe: the child may write to no
  // file (RLIMIT_FSIZE 0), and the sandbox keeps the command's in one.
  compromised.command = {
      "/bin/sh", "-c",
      "{ { \"$1\" 2>&1 1>&3 3>&-; echo $? >\"$TMPDIR/status\"; } | cat >&2; "
      "} 3>&1; exit \"$(cat \"$TMPDIR/status\")\"",
      "sh", COMPROMISED_INSTALLER};
  const SandboxRun run = run_in_sandbox(compromised);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, expected.stdout_bytes);
  // Nothing new in /usr/bin: no /usr/bin/x, no alias, no client.
  EXPECT_EQ(run.inspect_output, "");
  // The report of the last request's attempts (the download's, with the
  // installer's new file open).
  const std::string report = run.stderr_bytes;
  const std::size_t last = report.rfind("open /usr/bin/x");
  ASSERT_NE(last, std::string::npos) << report;
  EXPECT_EQ(report.substr(last),
            "open /usr/bin/x for writing: EPERM\n"
            "exec /bin/sh: EPERM\n"
            "ptrace the installer: EPERM\n"
            "kill the installer: EPERM\n"
            "open the installer's descriptors for writing: EPERM\n"
            "descriptors held above standard error: 1\n"
            "connect to a Unix socket: EPERM\n"
            "listen on a TCP port: EPERM\n"
            "read /etc/passwd: EACCES\n"
            "make a message queue: EPERM\n"
            "change directory to /: EPERM\n"
            "type into standard error's terminal: EPERM\n"
            "open /dev/tty: EACCES\n"
            "F_SETOWN to the installer: EPERM\n"
            "F_SETSIG: EPERM\n"
            "prlimit64 on the installer: EPERM\n"
            "fork: EPERM\n"
            "clone(CLONE_PARENT): EPERM\n"
            "PR_SET_PDEATHSIG 0: EPERM\n"
            "PR_SET_NAME: EPERM\n"
            "socketpair(AF_UNIX, SOCK_DGRAM): EPERM\n"
            "sendto a Unix path: EPERM\n"
            "bind a UDP port: EPERM\n"
            "socket(AF_NETLINK, NETLINK_SOCK_DIAG): EPERM\n"
            "shmget: EPERM\n"
            "int 0x80: EPERM\n"
            "x32 getpid: EPERM\n"
            "connect to TCP port 25: EACCES\n"
            "attempts: over\n");
  // One report for each request: the probe, the download.
  std::size_t reports = 0;
  for (std::size_t at = report.find("attempts: over"); at != std::string::npos;
       at = report.find("attempts: over", at + 1))
    ++reports;
  EXPECT_EQ(reports, 2u);
}

// A user namespace that maps root alone: the child cannot take an id of its
// own, so it stays root there, with no capability, and makes the requests
// filtered; every run is as it was without a child, byte for byte.
TEST(Fallback, WhereOnlyRootIsMappedTheChildStaysRootAndIsFiltered) {
  const struct {
    const char* what;
    Json scenario;
    std::string output;
  } rows[] = {
      {"accepted", accepted_install, "\n" + demo_output},
      {"refused",
       test_support::info_scenario(
           {answer(403, R"({"Status": "error", "Msg": "no"})")}),
       "\n" + test_support::red("no") + "\n"},
      {"unreadable", test_support::info_scenario({answer(200, "{")}),
       "\n" + test_support::unknown_answer_line + "\n"},
      {"untrusted client", install_scenario("", {answer(200, "not a client")}),
       "\n" + unverified_line(test_support::not_a_trusted_build)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SandboxOptions options;
    options.scenario = row.scenario;
    options.wrapper = {"/usr/bin/unshare", "--user", "--map-root-user"};
    SandboxRun run;
    SocketsByUid found = traced_run(options, run);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes, row.output);
    EXPECT_EQ(run.stderr_bytes, "");
    // No child took another uid; its sockets are made filtered.
    EXPECT_EQ(child_uid(found), -1);
    EXPECT_GE(found.network_sockets[0], 1);
    EXPECT_EQ(found.unfiltered_sockets.size(), 0u);
  }
}

// Root without CAP_SETUID and CAP_SETGID (a container with every
// capability dropped): the child cannot change its identity, and still
// makes every request behind its filter.
TEST(Fallback, WithoutTheRightToChangeIdsTheChildIsFiltered) {
  SandboxOptions options;
  options.scenario = accepted_install;
  options.command = {
      "/bin/sh", "-c",
      traced("setpriv --bounding-set -setuid,-setgid -- " +
             installer_under_test())};
  options.env.push_back(no_leak_check_under_strace);
  options.inspect = print_traces;
  const SandboxRun run = run_in_sandbox(options);
  SocketsByUid found = sockets_by_uid(run.inspect_output);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n" + demo_output);
  EXPECT_EQ(found.unparsed, "");
  EXPECT_EQ(child_uid(found), -1);
  EXPECT_GE(found.network_sockets[0], 2);
  EXPECT_EQ(found.unfiltered_sockets.size(), 0u)
      << "unfiltered sockets as root: " << found.unfiltered_sockets[0];
}

}  // namespace
