#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

#include "local/process/process.h"
#include "local/process/spawn_child.h"
#include "tests/local/process/process_test_support.h"

namespace {

using local::ChildEnd;

const std::string probe = CHILD_PROBE_PATH;

// What child_probe reports as ignored when real_execute runs `program`.
std::string ignored_signals_relayed(const std::string& program,
                                    const std::vector<std::string>& arguments) {
  tests::CapturedFd output(STDOUT_FILENO);
  local::ExecOutcome outcome = local::real_execute(program, arguments);
  std::string report = output.finish();
  EXPECT_TRUE(outcome.succeeded()) << program;
  return report;
}

class ChildProcess : public tests::ChildProcessTest {};

// Our descriptors 1 and 2 handed over crosswise: moving the first onto 1
// must not overwrite the second before it is moved onto 2.
TEST_F(ChildProcess, HandsOverOutputsThatAreStandardDescriptorsCrosswise) {
  tests::CapturedFd on_error(STDERR_FILENO);
  tests::CapturedFd on_output(STDOUT_FILENO);
  local::SpawnResult spawned =
      local::spawn_child("/bin/sh", {"sh", "-c", "printf out; printf err >&2"},
                         local::ChildOutputs{STDERR_FILENO, STDOUT_FILENO});
  ASSERT_EQ(spawned.error, 0);
  ChildEnd end = spawned.child.wait();
  EXPECT_EQ(on_output.finish(), "err");
  EXPECT_EQ(on_error.finish(), "out");
  EXPECT_EQ(end.kind, ChildEnd::Kind::exited);
  EXPECT_EQ(end.value, 0);
}

TEST_F(ChildProcess, IsWaitedForWhenLetGo) {
  local::SpawnResult spawned =
      local::spawn_child("/bin/sh", {"sh", "-c", "exit 0"},
                         local::ChildOutputs{STDOUT_FILENO, STDERR_FILENO});
  ASSERT_EQ(spawned.error, 0);
  ASSERT_TRUE(spawned.child.running());
  // Leaving the test drops the child without a wait(); TearDown checks that
  // none is left.
}

TEST_F(ChildProcess, ReportsAMissingProgramWithoutStarting) {
  local::SpawnResult spawned =
      local::spawn_child("/nonexistent/program", {"program"},
                         local::ChildOutputs{STDOUT_FILENO, STDERR_FILENO});
  EXPECT_EQ(spawned.error, ENOENT);
  EXPECT_FALSE(spawned.child.running());
}

// We ignore SIGPIPE and SIGXFSZ, as the installer does, and a few more; a
// child finds every signal at its default all the same, whichever way it is
// run. The last case shows that the probe does see a signal ignored when it
// is.
TEST_F(ChildProcess, StartsWithEverySignalAtItsDefault) {
  tests::IgnoredSignals ignored({SIGPIPE, SIGXFSZ, SIGHUP, SIGINT, SIGQUIT,
                                 SIGTERM, SIGUSR1, SIGTTOU, SIGRTMIN + 4});
  struct {
    const char* name;
    std::function<std::string()> ignored_in_child;
    std::string expected;
  } const cases[] = {
      {"real_execute",
       [] { return ignored_signals_relayed(probe, {"ignored-signals"}); }, ""},
      {"exec_output",
       [] { return local::exec_output("exec " + probe + " ignored-signals"); },
       ""},
      {"the child ignores SIGUSR2 itself",
       [] {
         return ignored_signals_relayed(
             "/bin/sh",
             {"-c", "trap '' USR2; exec " + probe + " ignored-signals"});
       },
       std::to_string(SIGUSR2) + "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.ignored_in_child(), c.expected) << c.name;
}

}  // namespace
