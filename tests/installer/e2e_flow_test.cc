// The real installer in the sandbox against the local service: the version
// option, the probes and the fetch, and the decision on the service's answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_settings.h"
#include "tests/support/installer_run.h"

namespace {

using test_support::answer;
using test_support::info_scenario;
using test_support::info_target;
using test_support::installer_command;
using test_support::Json;
using test_support::red;
using test_support::request_count;
using test_support::run_in_sandbox;
using test_support::run_installer;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::unknown_answer_line;

// Runs the whole installer and judges it from outside, by exit status, output bytes and the
// service's log. The installer sends a probe to the info target, a second one if the first yields
// a 500 or no answer, and then a fetch for the body, so two info requests mean that the first
// probe settled the matter and three that it did not. The deciding probe's status picks the
// branch: 200 and 403 lead to reading the fetched body, while the other statuses tried here end in
// two empty lines. A scenario's answers are served in order and the last one repeats, so one
// answer can cover probe and fetch.
TEST(VersionOption, PrintsTheVersionAloneAndAsksNothing) {
  for (const char* option : {"-v", "--version"}) {
    // The extra argument shows that the option wins even with something after it.
    SandboxRun run = run_installer(
        SandboxOptions{.scenario = info_scenario({answer(500, "")}),
                       .command = installer_command({option, "ignored"})});
    EXPECT_EQ(run.exit_status, 0) << option;
    // The whole output is compared, so a newline added after the version would fail here.
    EXPECT_EQ(run.stdout_bytes, build_settings::version) << option;
    EXPECT_EQ(run.stderr_bytes, "") << option;
    EXPECT_EQ(run.log.size(), 0u) << option << ": the service was contacted";
  }
}

TEST(VersionOption, AnythingElseRunsTheInstaller) {
  // The first element spells out its type because the nested braces after it give the compiler
  // nothing to deduce the list's type from. The last entry puts -v second: the option counts only
  // as the first argument.
  for (std::vector<std::string> arguments : {std::vector<std::string>{"-V"},
                                             {"-version"},
                                             {"--version=1"},
                                             {"-vv"},
                                             {"x", "-v"}}) {
    SandboxRun run = run_installer(
        SandboxOptions{.scenario = info_scenario({answer(404, "gone")}),
                       .command = installer_command(arguments)});
    EXPECT_EQ(run.exit_status, 0) << arguments[0];
    EXPECT_EQ(run.stdout_bytes, "\n\n") << arguments[0];
    // A 404 is final for the probe, so one probe and one fetch prove that the installer really ran
    // instead of treating the argument as a version request.
    EXPECT_EQ(request_count(run, info_target()), 2) << arguments[0];
  }
}

// Statuses and bodies the driver does not install on, with the exact output.
TEST(InfoAnswer, RefusalsAndUnusableAnswers) {
  struct Case {
    const char* name;
    Json answers;
    std::string output;
    // Probes plus fetch: 2 when the first probe's status is final, 3 when it was a 500.
    int info_requests;
  };
  // Where two answers differ, the case shows which request decides. With 503 then 403, the probe
  // takes the 503 and the fetch gets the 403 record, yet its message is not printed; a second
  // probe would have met the 403 and printed it in red.
  const Case cases[] = {
      {"403 error record",
       Json::array({answer(
           403, R"({"Status":"error","Msg":"Licence 100% %s expired"})")}),
       "\n" + red("Licence 100% %s expired") + "\n", 2},
      {"403 error record without Msg",
       Json::array({answer(403, R"({"status":"error"})")}),
       "\n" + red("") + "\n", 2},
      {"403 Status differs in case",
       Json::array({answer(403, R"({"Status":"Error","Msg":"no"})")}), "\n\n",
       2},
      {"403 unreadable", Json::array({answer(403, "<html>denied</html>")}),
       "\n" + unknown_answer_line + "\n", 2},
      {"200 unreadable", Json::array({answer(200, R"({"Msg":5})")}),
       "\n" + unknown_answer_line + "\n", 2},
      {"200 probe, 404 fetch",
       Json::array({answer(200, "{}"), answer(404, R"({"Status":"error"})")}),
       "\n" + unknown_answer_line + "\n", 2},
      {"200 probe, empty 200 fetch",
       Json::array({answer(200, "{}"), answer(200, "")}),
       "\n" + unknown_answer_line + "\n", 2},
      // Only 200 installs: another success with a record is no answer.
      {"201 with a record",
       Json::array({answer(201, R"({"Reseller_cmd":"acme"})")}), "\n\n", 2},
      {"204 with a record",
       Json::array({answer(204, R"({"Reseller_cmd":"acme"})")}), "\n\n", 2},
      {"404 is not looked at",
       Json::array({answer(404, R"({"Status":"error","Msg":"x"})")}), "\n\n",
       2},
      {"both probes 500", Json::array({answer(500, R"({"Msg":"down"})")}),
       "\n\n", 3},
      // Only a 500 is probed again; any other 5xx is an answer.
      {"503 is not probed again",
       Json::array({answer(503, R"({"Status":"error","Msg":"busy"})"),
                    answer(403, R"({"Status":"error","Msg":"m"})")}),
       "\n\n", 2},
      {"502 is not probed again",
       Json::array({answer(502, R"({"Status":"error","Msg":"bad gateway"})"),
                    answer(403, R"({"Status":"error","Msg":"m"})")}),
       "\n\n", 2},
      {"500 then 403 refusal",
       Json::array(
           {answer(500, ""), answer(403, R"({"Status":"error","Msg":"m"})")}),
       "\n" + red("m") + "\n", 3},
  };
  for (const Case& c : cases) {
    SandboxRun run = run_installer(info_scenario(c.answers));
    EXPECT_EQ(run.exit_status, 0) << c.name;
    // The comparison is byte for byte, so the "100% %s" message must come out literally; using it
    // as a format string would change the line.
    EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
    EXPECT_EQ(run.stderr_bytes, "") << c.name;
    EXPECT_EQ(request_count(run, info_target()), c.info_requests) << c.name;
    // None of these answers may lead to a download, not even a 200 probe whose fetched body turns
    // out to be unusable.
    EXPECT_EQ(request_count(run, test_support::download_target()), 0)
        << c.name;
  }
}

// With nothing answering, the run ends just as it does after two 500s: exit status 0, and no
// transport error on stderr.
TEST(InfoAnswer, NoServiceAtAllGivesTwoEmptyLines) {
  SandboxRun run = run_installer(nullptr);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n\n");
  EXPECT_EQ(run.stderr_bytes, "");
}

TEST(InfoAnswer, SecondProbeAfterA500DecidesAndOutputStartsWithOneEmptyLine) {
  SandboxRun run = run_installer(
      info_scenario({answer(500, ""), answer(200, R"({"Reseller_cmd":""})")}));
  EXPECT_EQ(run.exit_status, 0);
  ASSERT_FALSE(run.stdout_bytes.empty());
  EXPECT_EQ(run.stdout_bytes[0], '\n');
  // Two newlines at the start would mean that the first probe's 500 had decided. What follows the
  // first newline is left open, since this scenario sets up only the info answers.
  EXPECT_NE(run.stdout_bytes.substr(0, 2), "\n\n");
  EXPECT_EQ(request_count(run, info_target()), 3);
}

TEST(InfoRequests, CarryOnlyTheClientsDefaultHeaders) {
  SandboxRun run = run_installer(info_scenario({answer(404, "")}));
  std::vector<Json> requests = run.requests(info_target());
  // Stops here on a wrong count, so the header checks below cannot pass by looping over nothing.
  ASSERT_EQ(requests.size(), 2u);
  for (const Json& request : requests) {
    EXPECT_EQ(request["method"], "GET");
    std::vector<std::string> names;
    for (const Json& header : request["headers"]) names.push_back(header[0]);
    // Compares names, order and count together, so an added User-Agent or a repeated header fails.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept"}));
  }
}

TEST(InfoRequests, ProbesAndFetchShareOneTlsConnection) {
  SandboxRun run =
      run_installer(info_scenario({answer(500, "busy"), answer(404, "x")}));
  // Three requests over one connection show that it outlives both a 500 with a body and the step
  // from probing to fetching.
  EXPECT_EQ(request_count(run, info_target()), 3);
  EXPECT_EQ(run.connections(/*tls=*/true), 1);
}

// The limit counts the first request too. With n = 8 the path is info, /chain/8 down to /chain/0:
// 10 requests and 9 redirects, which is allowed. With n = 9 it is 11 requests, and the transfer
// fails.
TEST(InfoRequests, RedirectChainsOfUpToTenRequests) {
  // The info URL redirects to /chain/N, which takes N more redirects to
  // reach /chain/0 and its 200 answer: 1 + N redirects in all.
  auto chain_scenario = [](int n) {
    Json redirect = {{"redirect", "/chain/" + std::to_string(n)}};
    return test_support::scenario(Json::array(
        {test_support::info_route(Json::array({redirect})),
         Json{{"prefix", "/chain/"},
              {"answers", Json::array({Json{{"redirect_chain", true}}})}}}));
  };
  SandboxRun nine = run_installer(chain_scenario(8));
  // 200 "end" does not decode: proof that the chain reached its end.
  EXPECT_EQ(nine.stdout_bytes, "\n" + unknown_answer_line + "\n");
  // Only hits on the info URL are counted, not the hops: the probe and the fetch each walk the
  // whole chain from its start.
  EXPECT_EQ(request_count(nine, info_target()), 2);

  SandboxRun ten = run_installer(chain_scenario(9));
  EXPECT_EQ(ten.stdout_bytes, "\n\n");
  EXPECT_EQ(request_count(ten, info_target()),
            3);  // Both probes failed: two probes, one fetch.
}

TEST(InfoRequests, BrokenAndOversizedAnswers) {
  struct Case {
    const char* name;
    Json answers;
    std::string output;
  };
  // Status and Msg come after 6 MiB of padding, so the refusal can be printed only if the body is
  // kept whole and the decoder gets past the unknown member.
  const std::string big_record = R"({"Extra":")" +
                                 std::string(6 * 1024 * 1024, 'x') +
                                 R"(","Status":"error","Msg":"big"})";
  // In the first case the probe's 200 is intact and only the fetch breaks, which gives the
  // unknown-answer line. In the second the lone answer repeats, so no request ever gets a status.
  // The junk is about three million nested opening brackets, which a decoder recursing without a
  // limit could not survive.
  const Case cases[] = {
      {"fetch dropped mid-body",
       Json::array({answer(200, "{}"), Json{{"status", 200},
                                            {"body", R"({"Msg":"truncated"})"},
                                            {"drop", "mid_body"}}}),
       "\n" + unknown_answer_line + "\n"},
      {"probe dropped mid-headers",
       Json::array(
           {Json{{"status", 200}, {"body", "{}"}, {"drop", "mid_headers"}}}),
       "\n\n"},
      {"multi-megabyte refusal", Json::array({answer(403, big_record)}),
       "\n" + red("big") + "\n"},
      {"multi-megabyte junk",
       Json::array({answer(403, std::string(3 * 1024 * 1024, '['))}),
       "\n" + unknown_answer_line + "\n"},
  };
  for (const Case& c : cases) {
    SandboxRun run = run_installer(info_scenario(c.answers));
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
  }
}

// A refusal whose line shows that the info requests got through.
Json seen_refusal() {
  return info_scenario({answer(403, R"({"Status":"error","Msg":"seen"})")});
}
// Requests that fail in transport print two empty lines instead, so this text tells success from
// failure in the tests below.
const std::string seen = "\n" + red("seen") + "\n";

TEST(InfoRequests, TrustStoreFromTheSystemOrTheEnvironment) {
  const std::string ca_dir = test_support::test_ca_dir();
  struct Case {
    const char* name;
    bool system_trusts_test_ca;
    std::vector<std::string> env;
    std::string output;
  };
  // Cases that expect success through a variable keep the CA out of the system store, and the one
  // that expects failure puts it in; otherwise the store alone could explain the result. In the
  // last case the file holds the wrong CA and the first directory is missing, so only the final
  // list entry can supply the right one.
  const Case cases[] = {
      {"system store", true, {}, seen},
      {"system store without the CA", false, {}, "\n\n"},
      {"SSL_CERT_FILE with the CA",
       false,
       {"SSL_CERT_FILE=" + ca_dir + "/ca.pem"},
       seen},
      {"SSL_CERT_FILE replaces the system bundle",
       true,
       {"SSL_CERT_FILE=" + ca_dir + "/other-ca.pem"},
       "\n\n"},
      {"SSL_CERT_DIR list with the CA last",
       false,
       {"SSL_CERT_FILE=" + ca_dir + "/other-ca.pem",
        "SSL_CERT_DIR=/nonexistent:" + ca_dir + "/hashed"},
       seen},
  };
  for (const Case& c : cases) {
    SandboxOptions options;
    options.scenario = seen_refusal();
    options.trust_test_ca = c.system_trusts_test_ca;
    options.env = c.env;
    SandboxRun run = run_in_sandbox(options);
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
  }
}

TEST(InfoRequests, AHostNameTheCertificateDoesNotNameIsRefused) {
  // wrong-name.test resolves to the same server, whose certificate names
  // only the service host.
  const std::string elsewhere = "https://wrong-name.test/elsewhere";
  SandboxRun run = run_installer(test_support::scenario(Json::array(
      {test_support::info_route({Json{{"redirect", elsewhere}}}),
       Json{{"target", "/elsewhere"},
            {"answers", {answer(403, R"({"Status":"error","Msg":"m"})")}}}})));
  EXPECT_EQ(run.stdout_bytes, "\n\n");
  // The info host's own certificate matches, so each attempt reaches it and fails only after the
  // redirect. That counts as no answer, hence two probes and a fetch.
  EXPECT_EQ(request_count(run, info_target()), 3);
  // The handshake fails before any HTTP is sent, so the 403 waiting there is never asked for.
  EXPECT_EQ(run.requests("/elsewhere").size(), 0u);
}

TEST(InfoRequests, ProxyVariablesInEitherCase) {
  const std::string host = test_support::service_host();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool through_proxy;
  };
  // The last two cases cover both ways to exempt a host: by its full name, and by a domain suffix
  // with a leading dot, so that a host a.b.test would be matched by .b.test.
  const Case cases[] = {
      {"HTTPS_PROXY", {"HTTPS_PROXY=http://127.0.0.1:3128"}, true},
      {"https_proxy", {"https_proxy=http://127.0.0.1:3128"}, true},
      {"HTTP_PROXY is not for https",
       {"HTTP_PROXY=http://127.0.0.1:3128"},
       false},
      {"NO_PROXY",
       {"HTTPS_PROXY=http://127.0.0.1:3128", "NO_PROXY=" + host},
       false},
      {"no_proxy",
       {"https_proxy=http://127.0.0.1:3128",
        "no_proxy=." + host.substr(host.find('.') + 1)},
       false},
  };
  for (const Case& c : cases) {
    SandboxRun run = run_installer(seen_refusal(), "", c.env);
    // The output is the same with or without the proxy, so the route has to be read from the log's
    // CONNECT entries below.
    EXPECT_EQ(run.stdout_bytes, seen) << c.name;
    int tunnels = 0;
    for (const Json& entry : run.log)
      tunnels += entry.value("event", "") == "proxy" &&
                 entry.value("method", "") == "CONNECT";
    EXPECT_EQ(tunnels > 0, c.through_proxy) << c.name;
  }
}

}  // namespace
