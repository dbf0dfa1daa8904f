// The real installer in the sandbox against a service, a disk and clients
// that misbehave: every fault ends in the run's ordinary output and status 0,
// and /usr/bin/tallowickvrl holds either the earlier complete client or
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/installer/e2e_support.h"
#include "tests/support/sandbox_run.h"

namespace {

using e2e::answer;
using e2e::demo_output;
using e2e::digest_of;
using e2e::download_route;
using e2e::download_target;
using e2e::info_route;
using e2e::info_scenario;
using e2e::info_target;
using e2e::Json;
using e2e::red;
using e2e::unknown_answer_line;
using e2e::unverified_line;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using Clock = std::chrono::steady_clock;

const std::string refusal_body = R"({"Status":"error","Msg":"refused"})";
const std::string refusal_output = "\n" + red("refused") + "\n";

Json client_answer(const std::string& name) {
  return Json{{"body_file", e2e::client_file(name)}};
}

const Json accepted_info = info_route({answer(200, R"({"Reseller_cmd":""})")});

Json install_scenario(Json download_answers) {
  return e2e::scenario(
      {accepted_info, download_route(std::move(download_answers))});
}

// Shell that says what stands at the client path, as "client=" its digest or
// "absent", and how many of the download's temporary files lie beside it.
const std::string describe_client_path =
    "if [ -e /usr/bin/tallowickvrl ]; then"
    "  echo \"client=$(sha256sum </usr/bin/tallowickvrl | cut -d' ' -f1)\";"
    " else echo client=absent; fi;"
    " echo \"parts=$(ls -A /usr/bin | grep -c '^\\.tallowickvrl\\.part-')\"\n";

std::string client_path_holds(const std::string& client_name, int parts = 0) {
  const std::string client =
      client_name.empty() ? "absent" : digest_of(e2e::client_file(client_name));
  return "client=" + client + "\nparts=" + std::to_string(parts) + "\n";
}

// Shell for --setup that puts an earlier client at the client path.
std::string place_earlier_client(const std::string& name) {
  if (name.empty())
    return "";
  return "cp " + e2e::client_file(name) + " /usr/bin/tallowickvrl\n";
}

SandboxRun run_installer(Json scenario, std::string setup = "",
                         std::vector<std::string> env = {}) {
  SandboxOptions options;
  options.scenario = std::move(scenario);
  options.setup = std::move(setup);
  options.inspect = describe_client_path;
  options.env = std::move(env);
  return run_in_sandbox(options);
}

int request_count(const SandboxRun& run, const std::string& target) {
  return static_cast<int>(run.requests(target).size());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Info requests: every fault that uses up the 20-second limit of one request.
// One case a test, so that ctest -j runs them side by side.

struct TimedInfoFault {
  const char* name;
  Json answers;  // In order: first probe, [second probe,] fetch.
  std::string output;
  int info_requests;
  int time_limits_used;  // How many requests ran into the 20-second limit.
};

void PrintTo(const TimedInfoFault& fault, std::ostream* out) {
  *out << fault.name;
}

class InfoRequestTimeLimit : public testing::TestWithParam<TimedInfoFault> {};

TEST_P(InfoRequestTimeLimit, EndsWithTheAnswerOfTheOtherRequests) {
  const TimedInfoFault& fault = GetParam();
  const Clock::time_point start = Clock::now();
  SandboxRun run = run_installer(info_scenario(fault.answers));
  const double elapsed = seconds_since(start);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, fault.output);
  EXPECT_EQ(run.stderr_bytes, "");
  EXPECT_EQ(request_count(run, info_target()), fault.info_requests);
  EXPECT_GE(elapsed, 20.0 * fault.time_limits_used - 0.5);
  EXPECT_LT(elapsed, 20.0 * fault.time_limits_used + 10.0);
}

Json with(Json answer, const char* key, Json value) {
  answer[key] = std::move(value);
  return answer;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InfoRequestTimeLimit,
    testing::Values(
        TimedInfoFault{
            "FetchHangsAfterTheHeaders",
            Json::array({answer(200, "{}"),
                         with(answer(200, "{}"), "hang", "after_headers")}),
            "\n" + unknown_answer_line + "\n", 2, 1},
        TimedInfoFault{
            "FetchHangsMidBody",
            Json::array({answer(200, "{}"),
                         with(answer(200, R"({"Reseller_cmd":"half"})"), "hang",
                              "mid_body")}),
            "\n" + unknown_answer_line + "\n", 2, 1},
        // The probe's status is in once the headers are: the body it then
        // waits for does not turn it into "no answer".
        TimedInfoFault{"ProbeHangsAfterTheHeaders",
                       Json::array({with(answer(403, refusal_body), "hang",
                                         "after_headers"),
                                    answer(403, refusal_body)}),
                       refusal_output, 2, 1},
        // A service that never sends headers is no answer: the probe counts
        // as a 500, the fetch follows, and the run ends with two empty lines.
        TimedInfoFault{"SecondProbeNeverSendsHeaders",
                       Json::array({answer(500, ""),
                                    Json{{"hang", "before_headers"}},
                                    answer(200, "{}")}),
                       "\n\n", 3, 1},
        TimedInfoFault{"ProbeArrivesOneByteASecond",
                       Json::array({with(answer(200, "{}"), "byte_interval", 1),
                                    answer(403, refusal_body)}),
                       refusal_output, 3, 1},
        TimedInfoFault{
            "FetchArrivesOneByteASecond",
            Json::array({answer(403, refusal_body),
                         with(answer(403, refusal_body), "byte_interval", 1)}),
            "\n" + unknown_answer_line + "\n", 2, 1},
        TimedInfoFault{
            "BothProbesArriveOneByteASecond",
            Json::array({with(answer(403, refusal_body), "byte_interval", 1),
                         with(answer(403, refusal_body), "byte_interval", 1),
                         answer(403, refusal_body)}),
            "\n\n", 3, 2},
        // Slow, but whole within the limit: the limit is on the request,
        // not on the pace.
        TimedInfoFault{"FetchSlowButInTime",
                       Json::array({answer(403, refusal_body),
                                    with(answer(403, refusal_body),
                                         "byte_interval", 0.05)}),
                       refusal_output, 2, 0}),
    [](const testing::TestParamInfo<TimedInfoFault>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Info requests: broken connections and redirect loops, which end at once.

TEST(InfoRequestFaults, BrokenConnections) {
  struct Case {
    const char* name;
    Json answers;
    std::string output;
    int info_requests;
  };
  const Case cases[] = {
      {"probe dropped mid-body keeps its status",
       Json::array({with(answer(403, refusal_body), "drop", "mid_body"),
                    answer(403, refusal_body)}),
       refusal_output, 2},
      {"fetch dropped mid-headers",
       Json::array(
           {answer(200, "{}"), with(answer(200, "{}"), "drop", "mid_headers")}),
       "\n" + unknown_answer_line + "\n", 2},
      {"refusal dropped mid-body",
       Json::array({answer(403, refusal_body),
                    with(answer(403, refusal_body), "drop", "mid_body")}),
       "\n" + unknown_answer_line + "\n", 2},
      {"second probe dropped mid-headers",
       Json::array({answer(500, ""),
                    with(answer(200, "{}"), "drop", "mid_headers"),
                    answer(403, refusal_body)}),
       "\n\n", 3},
  };
  for (const Case& c : cases) {
    SandboxRun run = run_installer(info_scenario(c.answers));
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
    EXPECT_EQ(request_count(run, info_target()), c.info_requests) << c.name;
  }
}

TEST(InfoRequestFaults, RedirectLoopsEndAfterTenRequestsEach) {
  const std::string host = test_support::service_host();
  const std::string info_url = "https://" + host + info_target();
  struct Case {
    const char* name;
    std::string to;        // Where the info URL redirects.
    Json loop_route;       // What answers there, back to the info URL.
    int requests_at_info;  // Per request of the installer.
  };
  const Case cases[] = {
      {"to itself", info_url, nullptr, 10},
      {"A to B to A", "/loop/b",
       Json{{"target", "/loop/b"},
            {"port", 443},
            {"answers", {{{"redirect", info_target()}}}}},
       5},
      {"across schemes", "http://" + host + "/loop/b",
       Json{{"target", "/loop/b"},
            {"port", 80},
            {"answers", {{{"redirect", info_url}}}}},
       5},
  };
  for (const Case& c : cases) {
    Json routes = Json::array({info_route({{{"redirect", c.to}}})});
    if (!c.loop_route.is_null())
      routes.push_back(c.loop_route);
    SandboxRun run = run_installer(e2e::scenario(routes));
    EXPECT_EQ(run.exit_status, 0) << c.name;
    // Each probe is "no answer": two probes, one fetch, two empty lines.
    EXPECT_EQ(run.stdout_bytes, "\n\n") << c.name;
    EXPECT_EQ(request_count(run, info_target()), 3 * c.requests_at_info)
        << c.name;
    if (!c.loop_route.is_null()) {
      EXPECT_EQ(request_count(run, "/loop/b"), 3 * (10 - c.requests_at_info))
          << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// The download: the client path keeps the earlier complete client, or stays
// empty, and no temporary file is left behind.

TEST(DownloadFaults, BrokenTamperedAndLoopingDownloads) {
  SKIP_UNLESS_TRUSTED("report-client");
  const Json dropped = with(client_answer("report-client"), "drop", "mid_body");
  const Json tampered = answer(200, "#!/bin/sh\necho tampered\n");
  const Json looping = {{"redirect", "/loop/download"}};
  const Json loop_back = {{"target", "/loop/download"},
                          {"port", 80},
                          {"answers", {{{"redirect", download_target()}}}}};
  struct Case {
    const char* name;
    Json routes;
    std::string earlier;  // Client at the client path before the run.
    std::string output;
    int download_requests;
  };
  const Case cases[] = {
      {"dropped mid-body, no earlier client",
       Json::array({accepted_info, download_route({dropped})}), "",
       "\n" + unverified_line("download failed: the connection broke off"),
       1},
      {"dropped mid-body, earlier client",
       Json::array({accepted_info, download_route({dropped})}), "demo-client",
       "\n" + demo_output, 1},
      {"tampered, no earlier client",
       Json::array({accepted_info, download_route({tampered})}), "",
       "\n" + unverified_line(e2e::not_a_trusted_build), 1},
      {"tampered, earlier client",
       Json::array({accepted_info, download_route({tampered})}), "demo-client",
       "\n" + demo_output, 1},
      // Ten requests, every other one at the download URL.
      {"redirect loop, no earlier client",
       Json::array({accepted_info, download_route({looping}), loop_back}), "",
       "\n" + unverified_line("download failed: no answer"), 5},
      {"redirect loop, earlier client",
       Json::array({accepted_info, download_route({looping}), loop_back}),
       "demo-client", "\n" + demo_output, 5},
  };
  for (const Case& c : cases) {
    SandboxRun run =
        run_installer(e2e::scenario(c.routes), place_earlier_client(c.earlier));
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
    EXPECT_EQ(run.inspect_output, client_path_holds(c.earlier)) << c.name;
    EXPECT_EQ(request_count(run, download_target()), c.download_requests)
        << c.name;
  }
}

TEST(DownloadFaults, FullDisk) {
  SKIP_UNLESS_TRUSTED("report-client");
  // /usr/bin's changes go to a small tmpfs, which the setup fills to the
  // last block after placing the earlier client (if any).
  const std::string fill_disk =
      "dd if=/dev/zero of=/usr/bin/.filler bs=4096 2>/dev/null; true\n";
  struct Case {
    const char* name;
    std::string earlier;
    bool disk_full;
    std::string output;
    std::string client_after;
  };
  const Case cases[] = {
      {"room to spare", "demo-client", false, "", "report-client"},
      {"full, earlier client", "demo-client", true, "\n" + demo_output,
       "demo-client"},
      {"full, no earlier client", "", true,
       "\n" + unverified_line(
                   "download failed: not enough free space in /usr/bin"),
       ""},
  };
  for (const Case& c : cases) {
    SandboxOptions options;
    options.scenario = install_scenario({client_answer("report-client")});
    options.upper_size = "1m";
    options.setup =
        place_earlier_client(c.earlier) + (c.disk_full ? fill_disk : "");
    options.inspect = describe_client_path;
    SandboxRun run = run_in_sandbox(options);
    EXPECT_EQ(run.exit_status, 0) << c.name;
    if (c.disk_full) {
      EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
    } else {
      EXPECT_NE(run.stdout_bytes.find("args=try-install\n"), std::string::npos)
          << c.name;
    }
    EXPECT_EQ(run.inspect_output, client_path_holds(c.client_after)) << c.name;
    EXPECT_EQ(request_count(run, download_target()), 1) << c.name;
  }
}

// The first installer is killed once its temporary file has taken some of a
// large download that then stalls; a second run follows in the same sandbox.
// ---------------------------------------------------------------------------
// The client: whatever it does, the installer relays it and ends with 0.

TEST(ClientFaults, SilentSignalledAndLingeringClients) {
  struct Case {
    const char* client;
    std::string output;
  };
  const Case cases[] = {
      {"silent-client", "\n"},
      {"signal-client", "\nabout to be killed\n"},
      // The background child holds the relay's pipe after the client has
      // ended; its line is relayed before the installer ends.
      {"lingering-client", "\nclient done\nbackground child done\n"},
  };
  for (const Case& c : cases) {
    SKIP_UNLESS_TRUSTED(c.client);
    SandboxRun run = run_installer(install_scenario({client_answer(c.client)}));
    EXPECT_EQ(run.exit_status, 0) << c.client;
    EXPECT_EQ(run.stdout_bytes, c.output) << c.client;
    EXPECT_EQ(run.stderr_bytes, "") << c.client;
    EXPECT_EQ(run.inspect_output, client_path_holds(c.client)) << c.client;
  }
}

// ---------------------------------------------------------------------------
// Descriptors: the client sees 0, 1 and 2 and nothing of the installer's.

// The descriptors that report-client listed (it leaves out the two its shell
// holds itself while listing: the script and the listed directory).
std::set<int> client_descriptors(const std::string& output) {
  const std::string marker = "fds=";
  std::size_t at = output.find(marker);
  if (at == std::string::npos)
    return {-1};
  std::istringstream list(output.substr(
      at + marker.size(), output.find('\n', at) - at - marker.size()));
  std::set<int> fds;
  for (int fd; list >> fd;) fds.insert(fd);
  return fds;
}

TEST(ClientDescriptors, OnlyTheStandardStreamsReachTheClient) {
  SKIP_UNLESS_TRUSTED("report-client");
  const std::string installer = test_support::installer_under_test();
  const std::string proxy = "http://127.0.0.1:3128";
  const Json via_hops = e2e::scenario(Json::array({
      info_route({{{"redirect", "/hop/info"}}}),
      Json{{"target", "/hop/info"},
           {"port", 443},
           {"answers", {answer(200, R"({"Reseller_cmd":"fdcheck"})")}}},
      download_route({{{"redirect", "/hop/download"}}}),
      Json{{"target", "/hop/download"},
           {"port", 80},
           {"answers", {client_answer("report-client")}}},
  }));
  struct Case {
    const char* name;
    Json scenario;
    std::vector<std::string> command;
    std::vector<std::string> env;
    bool through_proxy;
  };
  const Case cases[] = {
      {"direct",
       install_scenario({client_answer("report-client")}),
       {},
       {},
       false},
      {"proxy and redirects",
       via_hops,
       {},
       {"https_proxy=" + proxy, "http_proxy=" + proxy},
       true},
      {"installer started with descriptors 7 and 8 open",
       install_scenario({client_answer("report-client")}),
       {"/bin/sh", "-c", "exec 7</dev/null 8>/dev/null; exec " + installer},
       {},
       false},
  };
  const std::set<int> standard_streams = {0, 1, 2};
  for (const Case& c : cases) {
    SandboxOptions options;
    options.scenario = c.scenario;
    options.command = c.command;
    options.env = c.env;
    SandboxRun run = run_in_sandbox(options);
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_NE(run.stdout_bytes.find("argc=1 args=try-install\nstdin=eof\n"),
              std::string::npos)
        << c.name << ": " << run.stdout_bytes;
    EXPECT_EQ(client_descriptors(run.stdout_bytes), standard_streams)
        << c.name << ": " << run.stdout_bytes;
    int tunnels = 0;
    int forwarded = 0;
    for (const Json& entry : run.log) {
      if (entry.value("event", "") != "proxy")
        continue;
      tunnels += entry.value("method", "") == "CONNECT";
      forwarded += entry.value("method", "") == "GET";
    }
    EXPECT_EQ(tunnels > 0, c.through_proxy) << c.name;
    EXPECT_EQ(forwarded > 0, c.through_proxy) << c.name;
  }
}

}  // namespace
