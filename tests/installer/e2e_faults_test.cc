// The real installer in the sandbox against a service, a disk and clients
// that misbehave: every fault ends in the run's ordinary output and status 0,
// and /usr/bin/tallowickvrl holds either the earlier complete client or
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/installer_run.h"

namespace {

using test_support::alias_path;
using test_support::answer;
using test_support::client_content;
using test_support::client_entry;
using test_support::client_path;
using test_support::content_of;
using test_support::demo_output;
using test_support::digest_of;
using test_support::download_route;
using test_support::download_target;
using test_support::info_route;
using test_support::info_scenario;
using test_support::info_target;
using test_support::install_scenario;
using test_support::Json;
using test_support::place_client;
using test_support::red;
using test_support::request_count;
using test_support::run_in_sandbox;
using test_support::run_installer;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::serve_client;
using test_support::unknown_answer_line;
using test_support::unverified_line;
using test_support::with;
using Clock = std::chrono::steady_clock;

const std::string refusal_body = R"({"Status":"error","Msg":"refused"})";
const std::string refusal_output = "\n" + red("refused") + "\n";

// What stands at the client path after a run (its digest, or "absent"),
// and that no temporary file of the download is left beside it.
void expect_client_path_holds(const SandboxRun& run,
                              const std::string& client_name,
                              const std::string& name) {
  auto paths = run.inspected_by_key();
  EXPECT_EQ(content_of(paths[client_path]), client_content(client_name))
      << name;
  EXPECT_EQ(paths["temporary-files"], "0") << name;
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
        TimedInfoFault{
            "SecondProbeNeverSendsHeaders",
            Json::array({answer(500, ""), Json{{"hang", "before_headers"}},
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
    SandboxRun run = run_installer(test_support::scenario(routes));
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
// The download: a failed, tampered or looping download leaves the client
// path as it was. An earlier client, verified again, is run (and given the
// alias); without one the run says so and links nothing. No temporary file
// is left behind either way.

// A file of this test process alone, made on first use: ctest runs each
// case in a process of its own, side by side.
std::string file_of_this_process(const std::string& name,
                                 const std::string& bytes) {
  static const std::string dir = test_support::fresh_test_dir("download");
  const std::string path = dir + "/" + name;
  if (!std::filesystem::exists(path))
    std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The demo client with a line added.
std::string tampered_demo_client() {
  std::ifstream demo(test_support::client_file("demo-client"),
                     std::ios::binary);
  std::ostringstream bytes;
  bytes << demo.rdbuf() << "echo 'tampered: running as root'\n";
  return file_of_this_process("tampered-demo-client", bytes.str());
}

std::string not_a_client() {
  return file_of_this_process("not-a-client", "echo not ours\n");
}

struct DownloadFault {
  const char* name;
  Json (*download_answers)();
  Json other_route;  // Answers elsewhere, where the case uses it.
  int download_requests;
  // Why the run says it installed nothing, where no client can be run.
  std::string reason;
};

void PrintTo(const DownloadFault& fault, std::ostream* out) {
  *out << fault.name;
}

class DownloadFaults : public testing::TestWithParam<DownloadFault> {};

TEST_P(DownloadFaults, LeaveTheClientPathAsItWas) {
  const DownloadFault& fault = GetParam();
  const std::string alias = alias_path("acme");
  struct Earlier {
    const char* name;
    std::string setup;
    std::string output;
    std::string client_after;
    bool linked;
  };
  const Earlier doors[] = {
      {"no earlier client", "", "\n" + unverified_line(fault.reason), "absent",
       false},
      {"earlier client, not yet executable",
       test_support::place_file_unmarked(
           test_support::client_file("demo-client")),
       "\n" + demo_output, client_entry("demo-client", "755"), true},
      {"earlier client, executable", place_client("demo-client"),
       "\n" + demo_output, client_entry("demo-client", "755"), true},
      {"earlier file that is no client",
       test_support::place_file_unmarked(not_a_client()),
       "\n" + unverified_line(fault.reason),
       "file 644 " + digest_of(not_a_client()), false},
  };
  Json routes = install_scenario("acme", fault.download_answers())["routes"];
  if (!fault.other_route.is_null())
    routes.push_back(fault.other_route);
  for (const Earlier& door : doors) {
    SandboxRun run = run_installer(test_support::scenario(routes), door.setup);
    EXPECT_EQ(run.exit_status, 0) << door.name;
    EXPECT_EQ(run.stdout_bytes, door.output) << door.name;
    auto paths = run.inspected_by_key();
    EXPECT_EQ(paths[client_path], door.client_after) << door.name;
    EXPECT_EQ(paths[alias], door.linked ? "link " + client_path : "absent")
        << door.name;
    EXPECT_EQ(paths["temporary-files"], "0") << door.name;
    EXPECT_EQ(request_count(run, download_target()), fault.download_requests)
        << door.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Download, DownloadFaults,
    testing::Values(
        DownloadFault{"Status404",
                      [] { return Json::array({answer(404, "gone")}); },
                      nullptr, 1, test_support::http_404},
        DownloadFault{"DroppedMidBody",
                      [] {
                        return Json::array({with(serve_client("report-client"),
                                                 "drop", "mid_body")});
                      },
                      nullptr, 1, "download failed: the connection broke off"},
        DownloadFault{"TamperedByALineAdded",
                      [] {
                        return Json::array(
                            {test_support::serve_file(tampered_demo_client())});
                      },
                      nullptr, 1, test_support::not_a_trusted_build},
        DownloadFault{"ReplacedByAnotherScript",
                      [] {
                        return Json::array(
                            {answer(200, "#!/bin/sh\necho tampered\n")});
                      },
                      nullptr, 1, test_support::not_a_trusted_build},
        // Ten requests, every other one at the download URL.
        DownloadFault{
            "RedirectLoop",
            [] {
              return Json::array({Json{{"redirect", "/loop/download"}}});
            },
            Json{{"target", "/loop/download"},
                 {"port", 80},
                 {"answers", {{{"redirect", download_target()}}}}},
            5, "download failed: no answer"}),
    [](const testing::TestParamInfo<DownloadFault>& info) {
      return std::string(info.param.name);
    });

TEST(DownloadFaults, FullDisk) {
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
    options.scenario = install_scenario("", {serve_client("report-client")});
    options.upper_size = "1m";
    options.setup = place_client(c.earlier) + (c.disk_full ? fill_disk : "");
    SandboxRun run = run_installer(options);
    EXPECT_EQ(run.exit_status, 0) << c.name;
    if (c.disk_full) {
      EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
    } else {
      EXPECT_NE(run.stdout_bytes.find("args=try-install\n"), std::string::npos)
          << c.name;
    }
    expect_client_path_holds(run, c.client_after, c.name);
    EXPECT_EQ(request_count(run, download_target()), 1) << c.name;
  }
}

// A file-size limit below the download's size (`ulimit -f`, LimitFSIZE=)
// fails the write into the new file, and so the download: the run goes on
// as after any failed download, instead of dying of SIGXFSZ.
TEST(DownloadFaults, AFileSizeLimitFailsOnlyTheDownload) {
  struct Case {
    const char* name;
    std::string earlier;
    std::string output;
  };
  const Case cases[] = {
      {"earlier client", "demo-client", "\n" + demo_output},
      {"no earlier client", "",
       "\n" + unverified_line("cannot write /usr/bin: File too large")},
  };
  for (const Case& c : cases) {
    SandboxOptions options;
    // 1 MiB, past a limit of 64 KiB.
    options.scenario =
        install_scenario("", {Json{{"body_size", 1024 * 1024}}});
    options.setup = place_client(c.earlier);
    options.command = {"/bin/bash", "-c", "ulimit -f 64 && exec \"$@\"",
                       "bash"};
    for (const std::string& part : test_support::installer_command())
      options.command.push_back(part);
    SandboxRun run = run_installer(options);
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
    EXPECT_EQ(run.stderr_bytes, "") << c.name;
    expect_client_path_holds(run, c.earlier, c.name);
    EXPECT_EQ(request_count(run, download_target()), 1) << c.name;
  }
}

// A download that keeps moving, well above the low-speed limit, but has not
// ended when the download's whole time limit is up is abandoned there (an
// installer of the tests' own, whose limit is SHORT_DOWNLOAD_SECONDS), and
// the run goes on as after any failed download; a slow one that ends in
// time is installed.
TEST(DownloadFaults, ADownloadPastItsTimeLimitIsAbandoned) {
  // 1 MiB at 64 KiB/s: 16 seconds.
  const Json trickled = Json{{"body_size", 1024 * 1024},
                             {"piece_bytes", 16 * 1024},
                             {"piece_interval", 0.25}};
  // The 651 bytes of the report client in about 1.5 seconds.
  const Json slow_in_time = with(with(serve_client("report-client"),
                                      "piece_bytes", 32),
                                 "piece_interval", 0.07);
  struct Case {
    const char* name;
    Json download;
    std::string earlier;
    std::string output;  // "": the report client's, which names its argument
    std::string client_after;
    bool cut;
  };
  const Case cases[] = {
      {"past the limit, earlier client", trickled, "demo-client",
       "\n" + demo_output, "demo-client", true},
      {"past the limit, no earlier client", trickled, "",
       "\n" + unverified_line("download failed: past its time limit"), "",
       true},
      {"slow but in time", slow_in_time, "demo-client", "", "report-client",
       false},
  };
  for (const Case& c : cases) {
    SandboxOptions options;
    options.scenario = install_scenario("", {c.download});
    options.setup = place_client(c.earlier);
    options.command = {SHORT_DOWNLOAD_INSTALLER};
    const Clock::time_point start = Clock::now();
    SandboxRun run = run_installer(options);
    const double seconds = seconds_since(start);
    EXPECT_EQ(run.exit_status, 0) << c.name;
    if (c.output.empty()) {
      EXPECT_NE(run.stdout_bytes.find("args=try-install\n"), std::string::npos)
          << c.name;
    } else {
      EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
    }
    EXPECT_EQ(run.stderr_bytes, "") << c.name;
    expect_client_path_holds(run, c.client_after, c.name);
    if (c.cut) {
      EXPECT_GE(seconds, SHORT_DOWNLOAD_SECONDS) << c.name;
      EXPECT_LT(seconds, SHORT_DOWNLOAD_SECONDS + 8) << c.name;
    }
  }
}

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
    SandboxRun run =
        run_installer(install_scenario("", {serve_client(c.client)}));
    EXPECT_EQ(run.exit_status, 0) << c.client;
    EXPECT_EQ(run.stdout_bytes, c.output) << c.client;
    EXPECT_EQ(run.stderr_bytes, "") << c.client;
    expect_client_path_holds(run, c.client, c.client);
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
  const std::string installer = test_support::installer_under_test();
  const std::string proxy = "http://127.0.0.1:3128";
  const Json via_hops = test_support::scenario(Json::array({
      info_route({{{"redirect", "/hop/info"}}}),
      Json{{"target", "/hop/info"},
           {"port", 443},
           {"answers", {answer(200, R"({"Reseller_cmd":"fdcheck"})")}}},
      download_route({{{"redirect", "/hop/download"}}}),
      Json{{"target", "/hop/download"},
           {"port", 80},
           {"answers", {serve_client("report-client")}}},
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
       install_scenario("", {serve_client("report-client")}),
       {},
       {},
       false},
      {"proxy and redirects",
       via_hops,
       {},
       {"https_proxy=" + proxy, "http_proxy=" + proxy},
       true},
      {"installer started with descriptors 7 and 8 open",
       install_scenario("", {serve_client("report-client")}),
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
