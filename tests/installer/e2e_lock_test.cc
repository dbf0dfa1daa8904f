// Installers taking turns on one host, with a real installer in the sandbox
// that waits SHORT_WAIT_SECONDS for another one: locks that users without
// root's rights hold delay nothing, another installer's turn is waited for
// that long and no longer, and a run that the client itself starts does not
// wait for the run that started it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/installer_run.h"

namespace {

using test_support::demo_output;
using test_support::download_target;
using test_support::install_scenario;
using test_support::Json;
using test_support::red;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::serve_client;

const std::string busy_line =
    red("Another installation is in progress; try again later.");
constexpr int wait_ms = SHORT_WAIT_SECONDS * 1000;

// The installer, timed inside the sandbox: the milliseconds it ran are in
// /run/installer-ms afterwards.
std::vector<std::string> timed_installer() {
  return {"/bin/bash", "-c",
          "started=$(date +%s%N); \"$0\"; status=$?; "
          "echo $((($(date +%s%N) - started) / 1000000)) > /run/installer-ms; "
          "exit $status",
          SHORT_WAIT_INSTALLER};
}

// Starts `holder` (a command line that takes a lock on `path` and then runs
// the command after it) with "sleep `seconds`" in the background, then
// waits until root can no longer take an exclusive lock on `path` at once.
std::string hold(const std::string& holder, const std::string& path,
                 const std::string& seconds = "60") {
  return "(" + holder + " sleep " + seconds +
         " </dev/null >/dev/null 2>&1 &)\n" + "tries=0; while flock -n -x " +
         path +
         " true; do tries=$((tries + 1)); [ $tries -lt 200 ] || exit 1; "
         "sleep 0.05; done\n";
}

const std::string as_nobody =
    "setpriv --reuid=65534 --regid=65534 "
    "--clear-groups ";

// The installer's time, and what nobody gets when it tries to open the
// installers' own lock afterwards.
const std::string inspect_lock =
    "echo \"ms $(cat /run/installer-ms)\"\n"
    "echo \"lock $(stat -c '%U %a' /run/tallowick)\"\n"
    "setpriv --reuid=65534 --regid=65534 --clear-groups "
    "flock -n -x /run/tallowick true 2>/dev/null; echo \"nobody $?\"\n";

// The installer's time in milliseconds; -1 when it was not noted.
int installer_ms(const SandboxRun& run) {
  const std::string text = run.inspected_by_key()["ms"];
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoi(text);
}

struct Holder {
  const char* name;
  std::string setup;
};

TEST(Lock, HoldersWithoutRootsRightsDelayNothing) {
  const std::string earlier_client = test_support::place_file_unmarked(
      test_support::client_file("demo-client"));
  const Holder holders[] = {
      {"nobody, LOCK_EX on /usr/bin",
       hold(as_nobody + "flock -x /usr/bin", "/usr/bin")},
      {"nobody, LOCK_SH on /usr/bin",
       hold(as_nobody + "flock -s /usr/bin", "/usr/bin")},
      {"nobody, LOCK_EX on all it can open on the way",
       earlier_client + hold(as_nobody + "flock -x /usr/bin", "/usr/bin") +
           hold(as_nobody + "flock -x /usr/bin/tallowickvrl",
                "/usr/bin/tallowickvrl") +
           hold(as_nobody + "flock -x /run", "/run") +
           hold(as_nobody + "flock -x /", "/")},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    SandboxOptions options;
    options.scenario = install_scenario("acme", {serve_client("demo-client")});
    options.command = timed_installer();
    options.setup = holder.setup;
    options.inspect = inspect_lock;
    SandboxRun run = run_in_sandbox(options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes, "\n" + demo_output);
    auto inspected = run.inspected_by_key();
    EXPECT_GE(installer_ms(run), 0);
    // A wait would last the whole limit: the run takes a fraction of it.
    EXPECT_LT(installer_ms(run), wait_ms - 500);
    EXPECT_EQ(inspected["lock"], "root 700");
    EXPECT_NE(inspected["nobody"], "0");
  }
}

// Another installer (root, holding the installers' own lock) for longer
// than the wait, and for less.
TEST(Lock, AnotherInstallersTurnIsWaitedForThenGivenUpWithARedLine) {
  struct Case {
    const char* name;
    std::string hold_seconds;
    std::string output;
    size_t downloads;
    int least_ms;
    int most_ms;
  };
  const Case cases[] = {
      {"longer than the wait", "60", "\n" + busy_line, 0, wait_ms,
       wait_ms + 1500},
      {"one second", "1", "\n" + demo_output, 1, 800, wait_ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxOptions options;
    options.scenario = install_scenario("acme", {serve_client("demo-client")});
    options.command = timed_installer();
    options.setup =
        "mkdir -m 700 /run/tallowick\n" +
        hold("flock -x /run/tallowick", "/run/tallowick", c.hold_seconds);
    options.inspect = inspect_lock;
    SandboxRun run = run_in_sandbox(options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes, c.output);
    EXPECT_EQ(run.requests(download_target()).size(), c.downloads);
    int ms = installer_ms(run);
    EXPECT_GE(ms, c.least_ms);
    EXPECT_LT(ms, c.most_ms);
  }
}

// The client runs the installer again, which installs the demo client
// over it and runs that. Had the first run kept its turn while its client
// ran, the second would wait for it and give up with the red line.
TEST(Lock, ARunThatTheClientStartsDoesNotWaitForTheFirst) {
  SandboxOptions options;
  options.scenario =
      install_scenario("acme", Json::array({serve_client("nested-client"),
                                            serve_client("demo-client")}));
  options.command = timed_installer();
  options.env = {std::string("NESTED_INSTALLER=") + SHORT_WAIT_INSTALLER};
  options.inspect = inspect_lock;
  SandboxRun run = run_in_sandbox(options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes,
            "\nnested-client: try-install\n\n" + demo_output +
                "nested-client: the installer it ran ended with 0\n");
  EXPECT_EQ(run.requests(download_target()).size(), 2u);
  EXPECT_GE(installer_ms(run), 0);
  EXPECT_LT(installer_ms(run), wait_ms);
}

}  // namespace
