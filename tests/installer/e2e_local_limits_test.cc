// The real installer in the sandbox under the host's own limits (memory,
// descriptors, stack, processes): a run that such a limit stops ends with
// status 3 within seconds, prints no line of the service's (no red line, not
// the two empty lines of a run without an answer), and leaves the client path
// as it was: never a client made executable but neither linked nor run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/installer_run.h"

namespace {

using test_support::answer;
using test_support::client_entry;
using test_support::client_path;
using test_support::download_route;
using test_support::info_route;
using test_support::installer_command;
using test_support::Json;
using test_support::place_client;
using test_support::run_installer;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::scenario;
using test_support::serve_client;
using Clock = std::chrono::steady_clock;

// A refusal whose message is 7 MiB, within the fetch's 8 MiB: decoding it
// takes the network child tens of MiB, which a tight memory limit denies.
[[maybe_unused]] Json large_refusal_scenario() {
  const std::string body =
      Json{{"Status", "error"}, {"Msg", std::string(7 << 20, 'm')}}.dump();
  return scenario(Json::array(
      {info_route(Json::array({answer(403, body)})),
       download_route(Json::array({serve_client("report-client")}))}));
}

// Accepts with an alias and serves a trusted client other than the earlier
// one: a run that got as far as the installation would change the client
// path and make the alias.
Json accepted_scenario() {
  return scenario(Json::array(
      {info_route(Json::array({answer(
           200,
           Json{{"Status", "success"}, {"Reseller_cmd", "acme"}}.dump())})),
       download_route(Json::array({serve_client("report-client")}))}));
}

struct LimitRow {
  const char* name;
  // The shell's ulimit option and value; empty: every new process refused
  // (process_limit).
  std::string limit;
  Json scenario;
  // Whether the run is stopped before its first request (the installer
  // sees the limit at its start) rather than by the limit itself.
  bool before_any_request;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(LocalLimits, ALocalLimitEndsTheRunAsAFaultWithNoServiceLine) {
  std::vector<LimitRow> rows = {
      {"descriptors: 5", "-n 5", accepted_scenario(), true},
      {"descriptors: 40", "-n 40", accepted_scenario(), true},
      {"stack: 64 KiB", "-s 64", accepted_scenario(), true},
      {"stack: 256 KiB", "-s 256", accepted_scenario(), true},
      {"processes: none left", "", accepted_scenario(), true},
  };
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space at its start: a
  // limit on it stops a sanitized installer before its first line of code.
  // 30 MB: the ordinary build's libraries load from about 23 MB on; the
  // release decodes this refusal from about 40 MB on.
  rows.push_back(
      {"memory: 30 MB", "-v 30000", large_refusal_scenario(), false});
#endif
  for (const LimitRow& row : rows) {
    for (const std::string earlier : {"demo-client", ""}) {
      const std::string name =
          std::string(row.name) + (earlier.empty() ? "" : ", earlier client");
      SandboxOptions options;
      options.scenario = row.scenario;
      options.setup = place_client(earlier);
      if (row.limit.empty()) {
        options.command = {PROCESS_LIMIT};
        // LeakSanitizer checks at exit from a thread of its own, which the
        // row refuses; it is not about what the row tests.
        options.env = {"ASAN_OPTIONS=detect_leaks=0"};
      } else {
        options.command = {"/bin/bash", "-c",
                           "ulimit " + row.limit + " && exec \"$@\"", "bash"};
      }
      for (const std::string& part : installer_command())
        options.command.push_back(part);
      const Clock::time_point start = Clock::now();
      SandboxRun run = run_installer(options);
      EXPECT_LT(seconds_since(start), 5.0) << name;
      EXPECT_EQ(run.exit_status, 3) << name;
      // At most the empty line after the first probe, printed before the
      // limit was met; never a red line or the second empty line.
      if (row.before_any_request) {
        EXPECT_EQ(run.stdout_bytes, "") << name;
      } else {
        EXPECT_TRUE(run.stdout_bytes == "" || run.stdout_bytes == "\n")
            << name << ": " << run.stdout_bytes.substr(0, 80);
      }
      EXPECT_EQ(run.stderr_bytes, "") << name;
      auto paths = run.inspected_by_key();
      EXPECT_EQ(paths[client_path],
                client_entry(earlier, earlier.empty() ? "" : "755"))
          << name;
      EXPECT_EQ(paths[test_support::alias_path("acme")], "absent") << name;
      if (row.before_any_request) {
        EXPECT_TRUE(run.requests(test_support::info_target()).empty()) << name;
      }
      EXPECT_TRUE(run.requests(test_support::download_target()).empty())
          << name;
    }
  }
}

}  // namespace
