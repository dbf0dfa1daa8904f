// The real installer in the sandbox, accepted by the local service with an
// info record whose other members hold what the decoder must skip.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/installer_run.h"

namespace {

using test_support::alias_path;
using test_support::answer;
using test_support::client_path;
using test_support::demo_output;
using test_support::download_route;
using test_support::info_route;
using test_support::Json;
using test_support::run_installer;
using test_support::SandboxRun;
using test_support::serve_client;

TEST(InfoRecord, ANumberNoDoubleCanHoldInAnotherMemberStillInstalls) {
  SandboxRun run = run_installer(test_support::scenario(Json::array(
      {info_route({answer(200, R"({"Extra":1e400,"Reseller_cmd":"acme"})")}),
       download_route({serve_client("demo-client")})})));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n" + demo_output);
  EXPECT_EQ(run.stderr_bytes, "");
  EXPECT_EQ(run.inspected_by_key()[alias_path("acme")], "link " + client_path);
}

}  // namespace
