// The real installer in the sandbox, accepted by the local service with an
// info record whose other members hold what the decoder must skip.
#include <gtest/gtest.h>

#include <string>

#include "tests/installer/e2e_support.h"
#include "tests/support/sandbox_run.h"

namespace {

using e2e::answer;
using e2e::demo_output;
using e2e::download_route;
using e2e::Json;
using e2e::serve_file;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;

TEST(InfoRecord, ANumberNoDoubleCanHoldInAnotherMemberStillInstalls) {
  SandboxOptions options;
  options.scenario = e2e::scenario(Json::array(
      {e2e::info_route(
           {answer(200, R"({"Extra":1e400,"Reseller_cmd":"acme"})")}),
       download_route(
           Json::array({serve_file(e2e::client_file("demo-client"))}))}));
  options.inspect = "readlink /usr/bin/acmevrl";
  SandboxRun run = run_in_sandbox(options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n" + demo_output);
  EXPECT_EQ(run.stderr_bytes, "");
  EXPECT_EQ(run.inspect_output, "/usr/bin/tallowickvrl\n");
}

}  // namespace
