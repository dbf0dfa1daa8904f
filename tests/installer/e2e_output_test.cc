// The real installer in the sandbox with a standard output that loses its
// reader: before the run, or after a few lines. Whatever becomes of the
// reader, the installer goes on, the client runs to its end with its output
// read and dropped, and the exit status is 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/installer_run.h"

namespace {

using test_support::client_content;
using test_support::client_path;
using test_support::content_of;
using test_support::install_scenario;
using test_support::run_installer;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::serve_client;

const char* const chatty_client = "chatty-client";

// Everything the run prints when its whole output is read: the installer's
// empty line, then the client's report of its ignored signals (none: it
// starts with every signal at its default, though the installer ignores
// SIGPIPE), its lines and its last word.
std::string full_output() {
  std::string output = "\nignored signals: 0000000000000000\n";
  for (int line = 1; line <= 20000; ++line)
    output += "line " + std::to_string(line) + " of 20000\n";
  return output + "chatty client: done\n";
}

// What stands at the client path, and the mark the client leaves once it has
// printed its last line.
const std::string describe_client =
    test_support::describe_paths({client_path}) +
    "echo \"mark $(cat /usr/bin/tallowickvrl.finished 2>/dev/null || echo "
    "none)\"\n";

// The installer starts with SIGPIPE at its default, whatever the test was
// started with, so that only the installer's own handling keeps it alive.
std::string installer_command() {
  return "env --default-signal=PIPE " + test_support::installer_under_test();
}

// A descriptor 5 open for writing on a FIFO that has no reader any more: every
// write to it fails with EPIPE (and raises SIGPIPE).
const std::string open_pipe_without_reader =
    "dir=$(mktemp -d) && mkfifo \"$dir/out\" || exit 1\n"
    "exec 4<>\"$dir/out\" 5>\"$dir/out\" 4<&-\n"
    "rm -r \"$dir\"\n";

struct OutputCase {
  const char* name;
  std::string script;  // Run by bash; prints the installer's exit status.
  std::string output;  // Everything that reached the sandbox's standard output.
};

void PrintTo(const OutputCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<OutputCase> output_cases() {
  const std::string installer = installer_command();
  return {
      {"ReadToTheEnd", installer + "\necho \"installer exit status: $?\"\n",
       full_output() + "installer exit status: 0\n"},
      {"ReaderGoneBeforeTheRun",
       open_pipe_without_reader + installer +
           " >&5 5>&-\necho \"installer exit status: $?\"\n",
       "installer exit status: 0\n"},
      {"ReaderGoneAfterFiveLines",
       installer +
           " | head -n 5\necho \"installer exit status: ${PIPESTATUS[0]}\"\n",
       "\nignored signals: 0000000000000000\nline 1 of 20000\n"
       "line 2 of 20000\nline 3 of 20000\ninstaller exit status: 0\n"},
  };
}

class StandardOutputReader : public ::testing::TestWithParam<OutputCase> {};

TEST_P(StandardOutputReader, ClientRunsToItsEndAndTheRunEndsWithStatus0) {
  SandboxOptions options;
  options.scenario = install_scenario("", {serve_client(chatty_client)});
  options.command = {"/bin/bash", "-c", GetParam().script};
  options.inspect = describe_client;
  SandboxRun run = run_installer(options);

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.stdout_bytes == GetParam().output)
      << "standard output, " << run.stdout_bytes.size() << " bytes, ends: "
      << run.stdout_bytes.substr(
             run.stdout_bytes.size() -
             std::min<size_t>(200, run.stdout_bytes.size()));
  EXPECT_EQ(run.stderr_bytes, "");
  auto state = run.inspected_by_key();
  EXPECT_EQ(content_of(state[client_path]), client_content(chatty_client))
      << "state: " << run.state_dir;
  EXPECT_EQ(state["mark"], "reached the end") << "state: " << run.state_dir;
}

INSTANTIATE_TEST_SUITE_P(Cases, StandardOutputReader,
                         ::testing::ValuesIn(output_cases()),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
