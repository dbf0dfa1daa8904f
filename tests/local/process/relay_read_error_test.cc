// real_execute when a read of the child's output fails. The test executable
// has a read() of its own that fails on demand (failing_pipe_reads.h).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "local/process/process.h"
#include "tests/local/process/byte_pattern.h"
#include "tests/local/process/failing_pipe_reads.h"
#include "tests/local/process/forked_run.h"
#include "tests/local/process/process_test_support.h"

namespace {

const std::string probe = CHILD_PROBE_PATH;

class RelayReadError : public tests::ChildProcessTest {};

// The fourth read fails while the child still has far more to write than a
// pipe holds (the relay's pipe takes 1 MiB), so the child is blocked on the
// full pipe. The relay stops, and
// the read end must be closed before the wait: the child then gets EPIPE (and
// SIGPIPE, at its default) and ends. Waited for with the read end still open,
// it never would, so the run is given ten seconds in a forked copy of this
// process.
TEST_F(RelayReadError, ClosesThePipeSoThatTheBlockedChildEnds) {
  constexpr int reads_before_the_error = 3;
  const std::string written = tests::byte_pattern(8000000);
  std::optional<std::string> result = tests::run_forked(
      [&] {
        tests::CapturedFd output(STDOUT_FILENO);
        tests::fail_pipe_reads_after(reads_before_the_error);
        local::ExecOutcome outcome =
            local::real_execute(probe, {"write-once", "8000000"});
        tests::stop_failing_pipe_reads();
        std::string relayed = output.finish();
        bool start_of_output = relayed.size() <= reads_before_the_error *
                                                     local::relay_buffer_size &&
                               written.starts_with(relayed);
        return ::testing::PrintToString(outcome) +
               (start_of_output ? " relayed the start"
                                : " relayed other bytes");
      },
      std::chrono::seconds(10));
  EXPECT_EQ(result, ::testing::PrintToString(local::ExecOutcome{
                        local::ExecOutcome::Kind::signaled, SIGPIPE}) +
                        " relayed the start");
}

}  // namespace
