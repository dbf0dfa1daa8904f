/*
 * Checks exec_output, which runs a command through the bash found on PATH and returns the bytes of
 * its standard output. The table-driven cases cover what is returned for different outputs and
 * endings, while the single tests cover the choice of bash, large output on both streams and the
 * descriptors the shell receives. The fixture's base adds a check after each test that no child
 * process remains.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "local/process/process.h"
#include "tests/local/process/process_test_support.h"

namespace {

using local::exec_output;

const std::string probe = CHILD_PROBE_PATH;

class ExecOutput : public tests::ChildProcessTest {};

// The expected text is a std::string because one case contains a zero byte, at which a plain C
// string would end.
struct OutputCase {
  const char* name;
  const char* command;
  std::string text;
};

void PrintTo(const OutputCase& c, std::ostream* out) {
  *out << c.name;
}

class ExecOutputText : public ExecOutput,
                       public ::testing::WithParamInterface<OutputCase> {};

TEST_P(ExecOutputText, ReturnsStandardOutputAndPrintsNothing) {
  // These capture the test process's own streams: the command's output has to come back as the
  // return value and its errors must not show up here.
  tests::CapturedFd errors(STDERR_FILENO);
  tests::CapturedFd output(STDOUT_FILENO);
  std::string text = exec_output(GetParam().command);
  EXPECT_EQ(output.finish(), "");
  EXPECT_EQ(errors.finish(), "");
  EXPECT_EQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecOutputText,
    ::testing::Values(
        OutputCase{"OutputOnly", "printf 'hello\\nworld'", "hello\nworld"},
        OutputCase{"ErrorOnly", "echo oops >&2", ""},
        OutputCase{"Both", "echo out; echo err >&2; echo more", "out\nmore\n"},
        OutputCase{"AnyBytes", "printf '\\000\\377x'",
                   std::string("\0\377x", 3)},
        OutputCase{"NonZeroStatus", "printf partial; exit 3", "partial"},
        OutputCase{"Killed", "printf partial; kill -KILL $$", "partial"},
        OutputCase{"EmptyCommand", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecOutput, ReturnsNothingWithoutBashOnThePath) {
  tests::TemporaryDirectory empty_directory;
  // The first value names a directory without bash, the second is set but empty; neither may fall
  // back to the default path.
  for (const std::string& path : {empty_directory.path(), std::string("")}) {
    tests::ScopedEnvironmentVariable variable("PATH", path);
    EXPECT_EQ(exec_output("echo ran"), "") << path;
  }
}

// Without PATH, bash is looked up on the system's default path.
TEST_F(ExecOutput, RunsBashFromTheDefaultPathWherePathIsNotSet) {
  tests::ScopedEnvironmentVariable variable("PATH", std::nullopt);
  EXPECT_EQ(exec_output("echo ran"), "ran\n");
}

TEST_F(ExecOutput, RunsTheBashFoundOnThePathWithDashC) {
  tests::TemporaryDirectory directory;
  // This substitute prints its own path and each argument followed by a bar, so the result shows
  // that the command arrives as one argument after -c.
  tests::write_file(directory.path() + "/bash",
                    "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\"\n", 0755);
  tests::ScopedEnvironmentVariable variable(
      "PATH", "relative/dir:" + directory.path() + ":/usr/bin:/bin");
  EXPECT_EQ(exec_output("echo 'a b'"),
            directory.path() + "/bash|-c|echo 'a b'|");
}

// Stops on its standard error before and after its standard output: read one
// stream to its end before the other, and the shell blocks on a full pipe.
TEST_F(ExecOutput, DrainsBothStreamsWhileTheShellRuns) {
  // Each part is 4 MiB, far more than the 64 KiB a Linux pipe holds by default, so the shell
  // cannot finish unless both pipes are emptied as it writes.
  std::string text = exec_output(
      "head -c 4194304 /dev/zero >&2;"
      "head -c 4194304 /dev/zero | tr '\\0' x;"
      "head -c 4194304 /dev/zero >&2");
  EXPECT_EQ(text.size(), 4194304u);
  EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
}

TEST_F(ExecOutput, GivesTheShellStandardInputAtItsEnd) {
  local::Pipe input = local::make_pipe();
  // The line fits into the pipe's buffer, so this write returns although nobody reads yet.
  ASSERT_TRUE(base::write_all(input.write_end.get(), "leaked\n"));
  tests::RedirectedFd stdin_redirect(STDIN_FILENO, input.read_end.get());
  EXPECT_EQ(exec_output(
                "if read -r line; then echo \"read:$line\"; else echo end; fi"),
            "end\n");
}

TEST_F(ExecOutput, GivesTheShellOnlyItsThreeStandardDescriptors) {
  // Opened without the close-on-exec flag, so both descriptors would reach the shell unless they
  // are closed on the way.
  base::UniqueFd file(::open("/dev/null", O_RDONLY));
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file.valid() && socket.valid());

  // With "exec" the probe replaces the shell, so it reports the descriptors the shell itself was
  // given.
  std::string report = exec_output("exec " + probe + " descriptors");
  std::map<int, std::string> targets = tests::parse_descriptor_report(report);

  ASSERT_EQ(targets.size(), 3u) << report;
  // The map is sorted by descriptor, so three keys running from 0 to 2 can only be 0, 1 and 2.
  EXPECT_EQ(targets.begin()->first, 0) << report;
  EXPECT_EQ(targets.rbegin()->first, 2) << report;
  EXPECT_EQ(targets[0], "/dev/null");
  EXPECT_TRUE(targets[1].starts_with("pipe:")) << report;
  EXPECT_TRUE(targets[2].starts_with("pipe:")) << report;
  EXPECT_NE(targets[1], targets[2]) << "standard output and error share a pipe";
}

}  // namespace
