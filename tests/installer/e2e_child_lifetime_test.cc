// The network child's start and end, against a process running as the
// child's own uid (the one that may signal it) that stops or kills it, against a child that reads no
// more of its channel, and against one that breaks the channel's rules:
// the run never makes a network socket as root, ends in bounded time as a
// service that stopped answering would end it (or installs, or, for a
// child killed outright, as a local fault), and leaves no process behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/installer_run.h"
#include "tests/support/process_trace.h"

namespace {

using test_support::demo_output;
using test_support::install_scenario;
using test_support::Json;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::serve_client;
using test_support::sockets_by_uid;
using test_support::SocketsByUid;

const Json accepted_install =
    install_scenario("", {serve_client("demo-client")});

// Waits until the child says `line`, then has a process running as the
// child's own uid and gid (whichever the child took) send `signal` to each
// process named installer-net: the one process besides root that may.
std::string watcher(const std::string& line, const std::string& signal) {
  return "(until grep -qx '" + line +
         "' /run/child-said 2>/dev/null; do sleep 0.01; done\n"
         " for s in /proc/[0-9]*/status; do\n"
         "  grep -q '^Name:.installer-net$' \"$s\" 2>/dev/null || continue\n"
         "  p=${s#/proc/}; p=${p%/status}\n"
         "  u=$(sed -n 's/^Uid:\\t\\([0-9]*\\).*/\\1/p' \"$s\")\n"
         "  g=$(sed -n 's/^Gid:\\t\\([0-9]*\\).*/\\1/p' \"$s\")\n"
         "  [ -n \"$u\" ] && [ \"$u\" != 0 ] &&\n"
         "   setpriv --reuid=\"$u\" --regid=\"$g\" --clear-groups kill -" +
         signal +
         " \"$p\" && echo signalled >&2\n"
         " done) &\n";
}

// After the run: a line for each process named installer-net still alive.
const std::string left_behind =
    "for s in /proc/[0-9]*/status; do "
    "grep -q '^Name:.installer-net$' \"$s\" 2>/dev/null && echo left-behind; "
    "done; true";

struct Row {
  const char* what;
  const char* moment;  // CHILD_MOMENT (tests/installer/child_moments.cc)
  const char* said;    // what the child says there
  const char* signal;  // sent by the watcher; "" for none
  int status;
  std::string output;
  std::chrono::seconds within;
};

TEST(ChildLifetime, NoRootSocketABoundedEndAndNothingLeftBehind) {
  using std::chrono::seconds;
  const std::string no_answer = "\n\n";
  // The probe was answered; the fetch, the stopped child's next request,
  // was not.
  const std::string no_record = "\n" + test_support::unknown_answer_line + "\n";
  const std::string installed = "\n" + demo_output;
  const Row rows[] = {
      // Its start is bounded (30 s) and leaves the run without answers.
      {"stopped before ready", "confined", "confined", "STOP", 0, no_answer,
       seconds(35)},
      // A child killed (SIGKILL, as the kernel's OOM killer would) is taken
      // for one that met a local limit: a fault, status 3, nothing more
      // printed.
      {"killed before ready", "confined", "confined", "KILL", 3, "",
       seconds(10)},
      // A request is bounded by its limits (20 s) and the grace (5 s).
      {"stopped after an answer", "probe-answered", "answered the probe",
       "STOP", 0, no_record, seconds(35)},
      {"killed after an answer", "probe-answered", "answered the probe",
       "KILL", 3, "\n", seconds(10)},
      // Its end is bounded: killed, not waited for until it reads on.
      {"reads no more after its last answer", "download-answered",
       "asked for the download", "", 0, installed, seconds(15)},
      // Every later request, the second probe and the fetch among them,
      // fails unanswered: none is made by the installer itself.
      {"breaks the channel's rules at the first probe", "first-probe-breach",
       "breaks the channel", "", 0, no_answer, seconds(10)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SandboxOptions options;
    options.scenario = accepted_install;
    const std::string watch =
        *row.signal ? watcher(row.said, row.signal) : std::string();
    // What the child says goes through a pipe (it may write no file: its
    // file size limit is 0) to a file in the sandbox's own /run.
    const std::string said_pipe =
        "mkfifo /run/said-pipe && (cat /run/said-pipe >/run/child-said &)\n";
    options.command = {
        "/bin/sh", "-c",
        said_pipe + watch +
            test_support::traced(std::string("timeout -s KILL 60 ") +
                                 MOMENTS_INSTALLER + " 2>/run/said-pipe")};
    options.env = {std::string("CHILD_MOMENT=") + row.moment,
                   "ASAN_OPTIONS=detect_leaks=0"};
    options.inspect = test_support::print_traces + "; " + left_behind +
                      "; sed 's/^/said: /' \"/run/child-said\"";
    const auto start = std::chrono::steady_clock::now();
    const SandboxRun run = run_in_sandbox(options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_status, row.status);
    EXPECT_EQ(run.stdout_bytes, row.output);
    EXPECT_LT(took, row.within);
    const SocketsByUid found = sockets_by_uid(run.inspect_output);
    EXPECT_EQ(found.network_sockets.count(0), 0u)
        << "sockets made as root: " << found.network_sockets.at(0);
    EXPECT_EQ(run.inspect_output.find("left-behind"), std::string::npos);
    // The child reached the moment (and so was there to be signalled).
    EXPECT_NE(run.inspect_output.find(std::string("said: ") + row.said),
              std::string::npos)
        << run.inspect_output;
    // And the watcher signalled it there.
    EXPECT_EQ(run.stderr_bytes, *row.signal ? "signalled\n" : "");
  }
}

}  // namespace
