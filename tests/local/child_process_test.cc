#include "local/child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "tests/local/process_test_support.h"

namespace {

using local::ChildEnd;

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

}  // namespace
