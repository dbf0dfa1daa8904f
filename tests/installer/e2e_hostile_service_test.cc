// The real installer in the sandbox against a service (and a trust store)
// that try to make it wait or swell: transport failures behind a proxy,
// bodies far larger than any record, redirects with endless bodies, and a
// trust-store path that is a FIFO. Every run ends promptly with the run's
// ordinary output, and the installer's peak memory stays bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/installer_run.h"

namespace {

using test_support::answer;
using test_support::demo_output;
using test_support::download_route;
using test_support::download_target;
using test_support::info_route;
using test_support::info_target;
using test_support::Json;
using test_support::request_count;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::serve_client;
using test_support::unknown_answer_line;
using Clock = std::chrono::steady_clock;

constexpr long long mib = 1024 * 1024;
constexpr long long gib = 1024 * mib;
const std::string proxy = "http://127.0.0.1:3128";

// Whatever the service sends, the installer's resident memory stays below
// this. Under AddressSanitizer the shadow memory and the quarantine of freed
// blocks make the figure meaningless, so it is not checked there.
constexpr long peak_memory_bound_kib = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool peak_memory_is_meaningful = false;
#else
constexpr bool peak_memory_is_meaningful = true;
#endif

struct MeasuredRun {
  SandboxRun run;
  double seconds = 0;
  long peak_kib = -1;  // -1: not reported
};

// Runs the installer under test in the sandbox through the peak-memory
// runner, and times the whole sandbox run. The report lies in the sandbox's
// scratch space and is read back through the inspect step.
MeasuredRun run_measured(SandboxOptions options) {
  options.command = {"/bin/sh", "-c", R"(exec "$0" "$TMPDIR/peak-kib" "$1")",
                     PEAK_MEMORY_RUNNER, test_support::installer_under_test()};
  options.inspect = R"(cat "$TMPDIR/peak-kib")";
  MeasuredRun measured;
  const Clock::time_point start = Clock::now();
  measured.run = run_in_sandbox(options);
  measured.seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  std::istringstream(measured.run.inspect_output) >> measured.peak_kib;
  return measured;
}

void expect_bounded_memory(const MeasuredRun& measured,
                           const std::string& name) {
  if (!peak_memory_is_meaningful)
    return;
  EXPECT_GT(measured.peak_kib, 0) << name << ": no peak memory reported";
  EXPECT_LT(measured.peak_kib, peak_memory_bound_kib)
      << name << ": peak resident memory " << measured.peak_kib << " KiB";
}

// Whether every request for `target` was followed by a request on another
// connection: a transfer that was cut off never lends its connection on.
bool next_request_uses_a_new_connection(const SandboxRun& run,
                                        const std::string& target) {
  std::vector<const Json*> requests;
  for (const Json& entry : run.log) {
    if (entry.value("event", "") == "request")
      requests.push_back(&entry);
  }
  for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
    if (requests[i]->value("target", "") == target &&
        requests[i]->value("conn", 0) == requests[i + 1]->value("conn", 0))
      return false;
  }
  return true;
}

// The most body bytes the service got out to any answer for `target` before
// the body ended or the installer closed the connection; -1 when none.
long long most_body_sent(const SandboxRun& run, const std::string& target) {
  long long most = -1;
  for (const Json& entry : run.log) {
    if (entry.value("event", "") == "answer" &&
        entry.value("target", "") == target)
      most = std::max(most, entry.value("body_sent", -1LL));
  }
  return most;
}

// A body cut off at once leaves most of it unsent: what went out is what the
// installer read plus what the kernel's socket buffers took.
constexpr long long cut_off_at_most = 64 * mib;

Json download_of(const std::string& client) {
  return download_route({serve_client(client)});
}

// ---------------------------------------------------------------------------
// Through an HTTPS proxy, a request whose TLS handshake fails or whose server
// never sends headers is "no answer", as on the direct path: the proxy's own
// "200 Connection established" is not the server's answer. So a second probe
// follows, then the fetch: three tunnels and two empty lines.

struct ProxiedFailure {
  const char* name;
  Json info_answers;             // In order; the last one answers the rest.
  std::vector<std::string> env;  // Besides https_proxy.
  int info_requests;             // What reached the server.
  double least_seconds;
};

void PrintTo(const ProxiedFailure& failure, std::ostream* out) {
  *out << failure.name;
}

class ProxiedTransportFailure : public testing::TestWithParam<ProxiedFailure> {
};

TEST_P(ProxiedTransportFailure, CountsAsNoAnswer) {
  const ProxiedFailure& failure = GetParam();
  SandboxOptions options;
  options.scenario =
      test_support::scenario(Json::array({info_route(failure.info_answers)}));
  options.env = failure.env;
  options.env.push_back("https_proxy=" + proxy);
  const Clock::time_point start = Clock::now();
  SandboxRun run = run_in_sandbox(options);
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n\n");
  EXPECT_EQ(run.stderr_bytes, "");
  EXPECT_EQ(run.proxy_tunnels(), 3);
  EXPECT_EQ(request_count(run, info_target()), failure.info_requests);
  EXPECT_GE(seconds, failure.least_seconds - 0.5);
  EXPECT_LT(seconds, failure.least_seconds + 15.0);
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, ProxiedTransportFailure,
    testing::Values(
        // The server's certificate is not signed by the only CA trusted.
        ProxiedFailure{
            "TlsHandshakeFails",
            Json::array({answer(200, "{}")}),
            {"SSL_CERT_FILE=" + test_support::test_ca_dir() + "/other-ca.pem"},
            0,
            0.0},
        // The first probe gets a 500 (and its tunnel is closed); the second
        // runs into its 20-second limit, which must count as a 500 too, not
        // as the proxy's 200.
        ProxiedFailure{
            "ServerNeverSendsHeaders",
            Json::array({Json{{"status", 500}, {"close", true}},
                         Json{{"hang", "before_headers"}}, answer(200, "{}")}),
            {},
            3,
            20.0}),
    [](const testing::TestParamInfo<ProxiedFailure>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Info bodies: the fetch keeps at most 8 MiB. A longer body is cut off at
// once and reads as an unreadable answer; one of several megabytes (a record
// padded with a long member the decoder skips) still installs.

// {"Reseller_cmd":"","padding":"xx...x"} of exactly `size` bytes.
std::string padded_record(long long size) {
  const std::string head = R"({"Reseller_cmd":"","padding":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(InfoBodySize, ALongBodyIsCutOffAndARealOneOfSeveralMegabytesInstalls) {
  struct Case {
    const char* name;
    Json info_answer;  // For both the probe and the fetch.
    std::string output;
    double most_seconds;
  };
  const std::string installed = "\n" + demo_output;
  const std::string cut_off = "\n" + unknown_answer_line + "\n";
  const Case cases[] = {
      {"100 MiB of bytes", Json{{"body_size", 100 * mib}}, cut_off, 10.0},
      {"1 GiB of bytes", Json{{"body_size", gib}}, cut_off, 10.0},
      {"4 MiB record", answer(200, padded_record(4 * mib)), installed, 10.0},
      {"record of 8 MiB less a byte", answer(200, padded_record(8 * mib - 1)),
       installed, 15.0},
      {"record of exactly 8 MiB", answer(200, padded_record(8 * mib)),
       installed, 15.0},
      {"record of 8 MiB and a byte", answer(200, padded_record(8 * mib + 1)),
       cut_off, 15.0},
      {"record of 16 MiB", answer(200, padded_record(16 * mib)), cut_off, 15.0},
  };
  for (const Case& c : cases) {
    SandboxOptions options;
    options.scenario = test_support::scenario(
        Json::array({info_route({c.info_answer}), download_of("demo-client")}));
    MeasuredRun measured = run_measured(options);
    const SandboxRun& run = measured.run;
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
    EXPECT_EQ(run.stderr_bytes, "") << c.name;
    EXPECT_EQ(request_count(run, info_target()), 2) << c.name;
    if (c.info_answer.contains("body_size")) {
      EXPECT_GE(most_body_sent(run, info_target()), 0) << c.name;
      EXPECT_LT(most_body_sent(run, info_target()), cut_off_at_most) << c.name;
    }
    EXPECT_LT(measured.seconds, c.most_seconds) << c.name;
    expect_bounded_memory(measured, c.name);
    std::printf("[ measured ] %s: %.2f s, peak %ld KiB\n", c.name,
                measured.seconds, measured.peak_kib);
  }
}

// ---------------------------------------------------------------------------
// Redirects whose body never ends: at most 64 KiB of it is read, its
// connection is dropped, and the Location is followed on a new one, for the
// info requests and the download alike.

TEST(RedirectBody, AGigabyteRedirectBodyIsNotReadBeforeTheRedirectIsFollowed) {
  auto endless_redirect = [](const std::string& to) {
    return Json{{"redirect", to}, {"body_size", gib}};
  };
  const Json accepted = answer(200, R"({"Reseller_cmd":""})");
  struct Case {
    const char* name;
    Json routes;
    std::string redirected_target;
    int redirects;  // Requests that got the endless redirect.
  };
  const Case cases[] = {
      {"info request",
       Json::array({info_route({endless_redirect("/hop/info")}),
                    Json{{"target", "/hop/info"},
                         {"port", 443},
                         {"answers", {accepted}}},
                    download_of("demo-client")}),
       info_target(), 2},
      {"download",
       Json::array({info_route({accepted}),
                    download_route({endless_redirect("/hop/download")}),
                    Json{{"target", "/hop/download"},
                         {"port", 80},
                         {"answers", {serve_client("demo-client")}}}}),
       download_target(), 1},
  };
  for (const Case& c : cases) {
    SandboxOptions options;
    options.scenario = test_support::scenario(c.routes);
    MeasuredRun measured = run_measured(options);
    const SandboxRun& run = measured.run;
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.stdout_bytes, "\n" + demo_output) << c.name;
    EXPECT_EQ(run.stderr_bytes, "") << c.name;
    EXPECT_EQ(request_count(run, c.redirected_target), c.redirects) << c.name;
    EXPECT_TRUE(next_request_uses_a_new_connection(run, c.redirected_target))
        << c.name;
    EXPECT_GE(most_body_sent(run, c.redirected_target), 0) << c.name;
    EXPECT_LT(most_body_sent(run, c.redirected_target), cut_off_at_most)
        << c.name;
    // Reading a gigabyte over loopback takes seconds; the sandbox run
    // itself takes well under one.
    EXPECT_LT(measured.seconds, 3.0) << c.name;
    expect_bounded_memory(measured, c.name);
    std::printf("[ measured ] %s: %.2f s, peak %ld KiB\n", c.name,
                measured.seconds, measured.peak_kib);
  }
}

// ---------------------------------------------------------------------------
// A trust-store path that is a FIFO: OpenSSL would wait for a writer before
// any time limit starts. A bundle that is no regular file counts as missing
// (every https request fails at once), and an SSL_CERT_DIR entry that is no
// directory adds nothing, as a missing one.

TEST(TrustStorePaths, AFifoEndsPromptlyAsAMissingPathWould) {
  const std::string scratch = test_support::fresh_test_dir("hostile");
  const std::string fifo = scratch + "/trust.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string ca_dir = test_support::test_ca_dir();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string output;
    int info_requests;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE a FIFO", {"SSL_CERT_FILE=" + fifo}, "\n\n", 0},
      {"SSL_CERT_FILE missing",
       {"SSL_CERT_FILE=" + scratch + "/missing.pem"},
       "\n\n",
       0},
      {"SSL_CERT_FILE a FIFO, through the proxy",
       {"SSL_CERT_FILE=" + fifo, "https_proxy=" + proxy},
       "\n\n",
       0},
      {"SSL_CERT_DIR a FIFO, then the CA's directory",
       {"SSL_CERT_FILE=" + ca_dir + "/other-ca.pem",
        "SSL_CERT_DIR=" + fifo + ":" + ca_dir + "/hashed"},
       "\n" + demo_output,
       2},
  };
  for (const Case& c : cases) {
    SandboxOptions options;
    options.scenario = test_support::scenario(
        Json::array({info_route({answer(200, R"({"Reseller_cmd":""})")}),
                     download_of("demo-client")}));
    options.trust_test_ca = false;
    options.env = c.env;
    const Clock::time_point start = Clock::now();
    SandboxRun run = run_in_sandbox(options);
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
    EXPECT_EQ(run.stderr_bytes, "") << c.name;
    EXPECT_EQ(request_count(run, info_target()), c.info_requests) << c.name;
    EXPECT_LT(seconds, 5.0) << c.name;
  }
  std::filesystem::remove_all(scratch);
}

}  // namespace
