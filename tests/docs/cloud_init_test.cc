// The retry loop of the cloud-init snippet in docs/administration.md, as
// written there, around a stand-in for run-installer that ends with the
// statuses a row gives, one a run: only no answer (4) and a busy turn (7)
// are run again, at most three runs, a wait only between two runs, and the
// loop ends with the last run's status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/docs/doc_page.h"
#include "tests/support/sandbox_run.h"

namespace {

const std::string page = std::string(DOCS_DIR) + "/administration.md";
const std::string page_path = "/usr/local/sbin/run-installer";

// The loop: runcmd's `- |` item, the last of the yaml block under
// "### cloud-init", its lines without their indentation; "" when there is
// none.
std::string loop_text() {
  for (const doc_page::FencedBlock& block : doc_page::fenced_blocks(page)) {
    if (block.heading != "### cloud-init" || block.language != "yaml")
      continue;
    const std::size_t item = block.text.rfind("\n  - |\n");
    if (item == std::string::npos)
      return "";
    std::string loop;
    std::size_t at = item + 7;
    while (at < block.text.size() && block.text.compare(at, 4, "    ") == 0) {
      const std::size_t end = block.text.find('\n', at);
      loop += block.text.substr(at + 4, end - at - 3);
      at = end + 1;
    }
    return loop;
  }
  return "";
}

struct Case {
  const char* name;
  std::string statuses;  // run-installer's, one a run
  std::string calls;     // what the loop did, in order
  int status;            // the loop's
};

TEST(CloudInitLoop, RunsAgainOnlyWhenTransientAndWaitsOnlyBetweenRuns) {
  const std::string loop = loop_text();
  ASSERT_NE(loop.find(page_path), std::string::npos) << loop;
  const std::string dir = test_support::fresh_test_dir("cloud-init");
  // run-installer's stand-in: notes the run, ends with the next status.
  const std::string stub = dir + "/run-installer";
  std::ofstream(stub) << "#!/bin/sh\necho run >>\"$TMPDIR/calls\"\n"
                         "status=$(head -n 1 \"$TMPDIR/statuses\")\n"
                         "sed -i 1d \"$TMPDIR/statuses\"\nexit \"$status\"\n";
  ::chmod(stub.c_str(), 0755);
  std::string script = loop;
  script.replace(script.find(page_path), page_path.size(), stub);
  // The waits are noted, not waited.
  std::ofstream(dir + "/loop.sh")
      << "set -e\nsleep() { echo \"sleep $1\" >>\"$TMPDIR/calls\"; }\n"
      << script;
  const Case cases[] = {
      {"installed", "0", "run", 0},
      {"refused", "3", "run", 3},
      {"no answer each time", "4 4 4 4", "run sleep 60 run sleep 60 run", 4},
      {"busy, then installed", "7 0", "run sleep 60 run", 0},
      {"no answer, then unverified", "4 6", "run sleep 60 run", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::SandboxOptions options;
    options.command = {
        "/bin/sh", "-c",
        "for s in $1; do echo $s; done >\"$TMPDIR/statuses\"; : >\"$TMPDIR/calls\"; "
        "status=0; sh \"$0\" || status=$?; tr '\\n' ' ' <\"$TMPDIR/calls\"; "
        "echo \"status $status\"",
        dir + "/loop.sh", c.statuses};
    const test_support::SandboxRun run = test_support::run_in_sandbox(options);
    EXPECT_EQ(run.stdout_bytes,
              c.calls + " status " + std::to_string(c.status) + "\n")
        << run.stderr_bytes;
  }
}

}  // namespace
