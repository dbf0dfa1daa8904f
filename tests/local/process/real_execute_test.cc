/*
 * Checks real_execute, which runs a program and relays its standard output and error to our
 * standard output while it runs. Most tests redirect that descriptor into a memory file, a socket
 * or a pipe, run a shell script or the probe program, and compare the relayed bytes and the
 * returned outcome. Others cover the child's surroundings: its arguments, environment, working
 * directory and descriptors. After each test the fixture's base checks that no child remains.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include "local/process/process.h"
#include "tests/local/process/byte_pattern.h"
#include "tests/local/process/process_test_support.h"
#include "tests/local/process/unstartable_programs.h"

namespace {

using local::ExecOutcome;
using local::real_execute;
using Kind = local::ExecOutcome::Kind;

const std::string probe = CHILD_PROBE_PATH;

ExecOutcome run_script(const std::string& script) {
  return real_execute("/bin/sh", {"-c", script});
}

class RealExecute : public tests::ChildProcessTest {};

struct MergeCase {
  const char* name;
  const char* script;
  const char* relayed;
};

void PrintTo(const MergeCase& c, std::ostream* out) {
  *out << c.name;
}

class RealExecuteMerge : public RealExecute,
                         public ::testing::WithParamInterface<MergeCase> {};

// The child's standard error comes out on our standard output as well, so the capture of our own
// standard error has to stay empty.
TEST_P(RealExecuteMerge, RelaysBothStreamsInTheOrderWritten) {
  tests::CapturedFd errors(STDERR_FILENO);
  tests::CapturedFd output(STDOUT_FILENO);
  ExecOutcome outcome = run_script(GetParam().script);
  std::string relayed = output.finish();
  EXPECT_EQ(relayed, GetParam().relayed);
  EXPECT_EQ(errors.finish(), "");
  EXPECT_TRUE(outcome.succeeded());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealExecuteMerge,
    ::testing::Values(
        MergeCase{"OutputThenError", "printf a; printf b >&2", "ab"},
        MergeCase{"ErrorThenOutput", "printf b >&2; printf a", "ba"},
        MergeCase{"Alternating",
                  "printf 1; printf 2 >&2; printf 3; printf 4 >&2", "1234"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each write to a sequenced-packet socket arrives as one record, so the
// records show the pieces the relay wrote.
TEST_F(RealExecute, RelaysALargeSingleWriteInPiecesOfAtMostTheBufferSize) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  base::UniqueFd relay_side(ends[0]);
  base::UniqueFd test_side(ends[1]);
  const std::string written = tests::byte_pattern(5000);

  ExecOutcome outcome;
  {
    // The inner block ends the redirection, so that standard output no longer refers to the socket
    // when relay_side is closed below.
    tests::RedirectedFd redirect(STDOUT_FILENO, relay_side.get());
    outcome = real_execute(probe, {"write-once", "5000"});
  }
  // Closes the last descriptor for this end, which lets the reading loop see the end after the
  // queued records.
  relay_side.reset();

  std::string relayed;
  size_t pieces = 0;
  // Larger than the whole 5000 bytes, because a read that is too small for a record discards the
  // rest of it.
  char record[8192];
  while (true) {
    ssize_t size = ::read(test_side.get(), record, sizeof record);
    if (size <= 0)
      break;
    ++pieces;
    EXPECT_LE(size_t(size), local::relay_buffer_size);
    relayed.append(record, size_t(size));
  }
  EXPECT_EQ(relayed, written);
  // Four pieces could carry 5000 bytes only if at least one of them held 1250 or more.
  EXPECT_GE(pieces, 5u);
  EXPECT_TRUE(outcome.succeeded());
}

TEST_F(RealExecute, RelaysMegabytesExactly) {
  tests::CapturedFd output(STDOUT_FILENO);
  ExecOutcome outcome = real_execute(probe, {"write-once", "3000000"});
  std::string relayed = output.finish();
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(relayed == tests::byte_pattern(3000000))
      << "relayed " << relayed.size() << " bytes, not the 3000000 written";
  EXPECT_TRUE(outcome.succeeded());
}

// Our own standard input holds unread data, which a child that inherited it
// would read.
TEST_F(RealExecute, GivesTheChildStandardInputAtItsEnd) {
  local::Pipe input = local::make_pipe();
  ASSERT_TRUE(base::write_all(input.write_end.get(), "leaked\n"));
  // The write end stays open during the run, so a child reading this pipe would get the line, not
  // an end of input.
  tests::RedirectedFd stdin_redirect(STDIN_FILENO, input.read_end.get());
  tests::CapturedFd output(STDOUT_FILENO);
  ExecOutcome outcome = run_script(
      "if read -r line; then echo \"read:$line\"; else echo end; fi");
  EXPECT_EQ(output.finish(), "end\n");
  EXPECT_TRUE(outcome.succeeded());
}

// The number in the outcome is the exit status or the signal, depending on its kind: {exit_status,
// 7} for "exit 7", {signaled, SIGTERM} for a shell that terminates itself.
struct EndCase {
  const char* name;
  const char* script;
  ExecOutcome outcome;
  const char* relayed;
};

void PrintTo(const EndCase& c, std::ostream* out) {
  *out << c.name;
}

class RealExecuteEnd : public RealExecute,
                       public ::testing::WithParamInterface<EndCase> {};

TEST_P(RealExecuteEnd, ReportsHowTheProgramEnded) {
  tests::CapturedFd output(STDOUT_FILENO);
  ExecOutcome outcome = run_script(GetParam().script);
  // Output written before a failure or a signal still has to be relayed in full, as with "partial"
  // before status 3.
  EXPECT_EQ(output.finish(), GetParam().relayed);
  EXPECT_EQ(outcome, GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealExecuteEnd,
    ::testing::Values(
        EndCase{"Success", "exit 0", {Kind::success, 0}, ""},
        EndCase{"SilentStatus7", "exit 7", {Kind::exit_status, 7}, ""},
        EndCase{"Status3AfterOutput",
                "printf partial; exit 3",
                {Kind::exit_status, 3},
                "partial"},
        EndCase{"TerminatedAfterOutput",
                "printf partial; kill -TERM $$",
                {Kind::signaled, SIGTERM},
                "partial"},
        EndCase{"Killed", "kill -KILL $$", {Kind::signaled, SIGKILL}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealExecute, ReportsAProgramThatCannotStartAndRelaysNothing) {
  tests::TemporaryDirectory directory;
  for (const auto& c : tests::unstartable_programs(directory.path())) {
    tests::CapturedFd output(STDOUT_FILENO);
    ExecOutcome outcome = real_execute(c.program, {"try-install"});
    EXPECT_EQ(output.finish(), "") << c.program;
    // A failed start is reported as a kind of its own with the error listed for that program, so
    // it cannot be mistaken for a program that ran and exited with some status.
    EXPECT_EQ(outcome, (ExecOutcome{Kind::start_failed, c.error})) << c.program;
  }
}

TEST_F(RealExecute, PassesTheProgramPathAndArgumentsUnchanged) {
  tests::CapturedFd output(STDOUT_FILENO);
  // An empty string, a space, quotes, a dollar sign, a star and a backslash would each be altered
  // if a shell parsed the arguments. The probe puts each argument in brackets, so the empty one
  // shows as "[]".
  ExecOutcome outcome =
      real_execute(probe, {"arguments", "", "two words", "'\"$HOME*\\"});
  EXPECT_EQ(output.finish(),
            "[" + probe + "][arguments][][two words]['\"$HOME*\\]");
  EXPECT_TRUE(outcome.succeeded());
}

TEST_F(RealExecute, KeepsOurEnvironmentAndWorkingDirectory) {
  tests::TemporaryDirectory directory;
  // "pwd -P" prints the path with symbolic links resolved, and the temporary directory may be
  // reached through one.
  std::string resolved = std::filesystem::canonical(directory.path()).string();
  std::string previous = std::filesystem::current_path().string();
  tests::ScopedEnvironmentVariable variable("PROCESS_TEST_VALUE", "kept value");
  ASSERT_EQ(::chdir(directory.path().c_str()), 0);
  tests::CapturedFd output(STDOUT_FILENO);
  ExecOutcome outcome =
      run_script("printf '%s|' \"$PROCESS_TEST_VALUE\"; /bin/pwd -P");
  std::string relayed = output.finish();
  // Goes back before the directory is removed at the end of the test; the working directory
  // belongs to the whole process.
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  EXPECT_EQ(relayed, "kept value|" + resolved + "\n");
  EXPECT_TRUE(outcome.succeeded());
}

// The child prints its first part, then waits on a FIFO that is written only
// once that part has been seen here.
TEST_F(RealExecute, RelaysTheFirstPartWhileTheChildStillRuns) {
  tests::TemporaryDirectory directory;
  const std::string go = directory.path() + "/go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  local::Pipe relayed = local::make_pipe();
  ASSERT_EQ(relayed.error, 0);

  ExecOutcome outcome;
  std::string first_part;
  {
    tests::RedirectedFd redirect(STDOUT_FILENO, relayed.write_end.get());
    // real_execute returns only after the child has ended, so it runs on a second thread while
    // this one reads the first part and then releases the child.
    std::thread runner([&] {
      // The argument after the script becomes "$0" in the shell, which passes the FIFO's path
      // without any quoting inside the script.
      outcome = real_execute(
          "/bin/sh",
          {"-c", "printf first; read -r line < \"$0\"; printf second", go});
    });
    // Waits for the five bytes of "first". If the relay held them back until the child ended, this
    // would give up after 30 seconds and first_part would be empty.
    first_part = tests::read_at_least(relayed.read_end.get(), 5,
                                      std::chrono::seconds(30));
    // Opening a FIFO for writing blocks until a reader opens it, so this also waits for the shell
    // to reach its read.
    base::UniqueFd release(::open(go.c_str(), O_WRONLY | O_CLOEXEC));
    base::write_all(release.get(), "\n");
    release.reset();
    // Joined inside the block, because the relay needs the redirection until the child ends and
    // outcome must not be read while the thread may still write it.
    runner.join();
  }
  // The redirection has already given up its copy, so this closes the last write end and
  // read_to_end can finish.
  relayed.write_end.reset();
  std::string rest = tests::read_to_end(relayed.read_end.get());
  EXPECT_EQ(first_part, "first");
  EXPECT_EQ(first_part + rest, "firstsecond");
  EXPECT_TRUE(outcome.succeeded());
}

// We hold descriptors that are not close-on-exec while the child runs.
TEST_F(RealExecute, GivesTheChildOnlyItsThreeStandardDescriptors) {
  base::UniqueFd file(::open("/dev/null", O_RDONLY));
  int plain_pipe[2];
  ASSERT_EQ(::pipe(plain_pipe), 0);
  base::UniqueFd pipe_read(plain_pipe[0]);
  base::UniqueFd pipe_write(plain_pipe[1]);
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file.valid() && socket.valid());

  tests::CapturedFd output(STDOUT_FILENO);
  ExecOutcome outcome = real_execute(probe, {"descriptors"});
  std::string report = output.finish();
  std::map<int, std::string> targets = tests::parse_descriptor_report(report);

  ASSERT_EQ(targets.size(), 3u) << report;
  // Keys are sorted, so three of them between 0 and 2 leave no room for any other descriptor.
  EXPECT_EQ(targets.begin()->first, 0) << report;
  EXPECT_EQ(targets.rbegin()->first, 2) << report;
  EXPECT_EQ(targets[0], "/dev/null");
  EXPECT_TRUE(targets[1].starts_with("pipe:")) << report;
  // Equal targets mean one shared pipe, and that is what keeps the two streams in the order
  // written; exec_output is expected to use two pipes instead.
  EXPECT_EQ(targets[1], targets[2]) << "standard output and error differ";
  EXPECT_TRUE(outcome.succeeded());
}

// A standard output that refuses bytes must not leave the child blocked on
// a full pipe.
TEST_F(RealExecute, DrainsTheChildWhenStandardOutputFails) {
  // Writing to a descriptor opened only for reading fails with EBADF, so every write of the relay
  // is refused.
  base::UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  tests::RedirectedFd redirect(STDOUT_FILENO, read_only.get());
  // A million bytes exceed the 64 KiB a pipe holds by default, so the probe can finish only if the
  // relay goes on reading after its writes fail.
  ExecOutcome outcome = real_execute(probe, {"write-once", "1000000"});
  // Restored before the check, so that a failure message reaches the real standard output.
  redirect.restore();
  EXPECT_TRUE(outcome.succeeded());
}

}  // namespace
