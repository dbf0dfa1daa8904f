// The real installer in the sandbox, accepted by the local service, with
// the command path in the states it may be found in: not set at all (bash
// is then found on the system's default path), relative entries only (never
// searched, though the working directory holds a bash), and set without
// bash (the permission change never runs, so neither does the client).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/installer_run.h"

namespace {

using test_support::client_entry;
using test_support::client_path;
using test_support::demo_output;
using test_support::run_installer;
using test_support::SandboxOptions;
using test_support::SandboxRun;

// A bash in /run/trap and in /run/trap/bin that would mark the client
// executable and leave a mark of its own.
const std::string trap_shells =
    "mkdir -p /run/trap/bin\n"
    "printf '#!/bin/sh\\ntouch /usr/bin/trap-ran\\n"
    "chmod 755 /usr/bin/tallowickvrl\\n' > /run/trap/bash\n"
    "chmod 755 /run/trap/bash\n"
    "cp /run/trap/bash /run/trap/bin/bash\n";

const std::string inspect_client =
    test_support::describe_paths({client_path}) +
    "echo \"trap $(test -e /usr/bin/trap-ran && echo ran || echo unused)\"\n";

TEST(CommandPath, BashIsFoundOnTheDefaultPathOnlyWherePathIsNotSet) {
  struct Case {
    const char* name;
    std::string environment;  // env(1) arguments before the installer
    std::string output;
    std::string client_mode;
  };
  const Case cases[] = {
      {"PATH not set", "-u PATH", "\n" + demo_output, "755"},
      {"relative entries only", "PATH=bin:.:", "\n", "644"},
      {"set, without bash", "PATH=/nonexistent:/run", "\n", "644"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxOptions options;
    options.scenario = test_support::install_scenario(
        "", {test_support::serve_client("demo-client")});
    options.setup = trap_shells;
    options.command = {
        "/bin/sh", "-c",
        "cd /run/trap && exec /usr/bin/env " + c.environment + " \"$0\"",
        test_support::installer_under_test()};
    options.inspect = inspect_client;
    SandboxRun run = run_installer(options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes, c.output);
    auto inspected = run.inspected_by_key();
    EXPECT_EQ(inspected[client_path],
              client_entry("demo-client", c.client_mode));
    EXPECT_EQ(inspected["trap"], "unused");
  }
}

}  // namespace
