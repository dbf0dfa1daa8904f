// The sandbox, the local service and the harness, exercised with the curl
// command-line client inside the sandbox.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/sandbox_run.h"

namespace test_support {
namespace {

using nlohmann::json;

// curl reads no OpenSSL configuration of the host's (an empty one), so that
// what it does here does not hang on the host's openssl.cnf.
const std::string empty_openssl_conf = "OPENSSL_CONF=/dev/null";

// curl's exit statuses that the cases below expect.
constexpr int kCurlPartialFile = 18;
constexpr int kCurlTimedOut = 28;
constexpr int kCurlPeerVerificationFailed = 60;

// Puts the host compiled into the installer behind the scheme, so these cases reach the service
// under the name the installer uses. The target needs its leading slash: url("http", "/plain")
// ends in the host followed by /plain.
std::string url(const std::string& scheme, const std::string& target) {
  return scheme + "://" + service_host() + target;
}

// The script travels as a single argv element, so it needs no quoting on its way to bash. The
// cases use it where they need pipes, redirections or &&, which a bare argv does not give.
std::vector<std::string> shell(const std::string& script) {
  return {"/bin/bash", "-c", script};
}

// A scenario with a single route. `answers` has to be a JSON array, given out one element per
// request, and `target` includes the query string when the request has one.
json one_route(const std::string& target, json answers) {
  return {
      {"routes", json::array({{{"target", target}, {"answers", answers}}})}};
}

// Sets an environment variable of this process for one scope.
class ScopedEnv {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive the object; the string
  // literals used below do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    setenv(name, value, 1);
  }
  ~ScopedEnv() { unsetenv(name_); }
  // A copy would unset the variable when it goes out of scope, while the original still counts on
  // it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Three requests meet two scripted answers: the first gets "one", the second "two", and the third
// gets "two" again because the last answer repeats. Hence "onetwotwo".
TEST(Sandbox, PlainHttpGetsScriptedAnswersInOrderOnOneConnection) {
  const std::string target = "/APIV5/elfGo/vorlane/tallowickvrl?key=vorlane";
  SandboxOptions options;
  options.scenario = one_route(target, {{{"body", "one"}}, {{"body", "two"}}});
  const std::string u = url("http", target);
  options.env = {empty_openssl_conf};
  options.command = {"curl", "-sS", u, u, u};

  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.exit_status, 0) << run.state_dir;
  EXPECT_EQ(run.stdout_bytes, "onetwotwo");
  std::vector<json> requests = run.requests(target);
  // Fatal on a mismatch, because the lines after it index into the vector.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["port"], 80);
  // A single curl process fetches all three URLs, so it can keep the connection open between them;
  // a service that closed it after an answer would raise this count.
  EXPECT_EQ(run.connections(false), 1);
  EXPECT_EQ(run.connections(true), 0);
}

// One way of trusting or not trusting the service's certificate. A `curl_status` of 0 also decides
// that the body must arrive and that the service must log one request; with another status both
// must be absent.
struct TrustCase {
  const char* name;
  bool trust_test_ca;
  std::string host;
  std::vector<std::string> env;
  int curl_status;
  int tls_connections;  // handshakes the service completed
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages in place of a dump of the struct's bytes.
void PrintTo(const TrustCase& c, std::ostream* os) {
  *os << c.name;
}

class SandboxTrust : public testing::TestWithParam<TrustCase> {};

TEST_P(SandboxTrust, HttpsVerifiesThroughTheSystemBundle) {
  const TrustCase& c = GetParam();
  SandboxOptions options;
  options.scenario = one_route("/APIV5/getinfo?key=vorlane",
                               {{{"body", "{\"Status\":\"ok\"}"}}});
  options.trust_test_ca = c.trust_test_ca;
  options.env = c.env;
  // Added to the options' copy of the list, since the case itself is const.
  options.env.push_back(empty_openssl_conf);
  options.command = {"curl", "-sS",
                     "https://" + c.host + "/APIV5/getinfo?key=vorlane"};

  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.exit_status, c.curl_status) << run.state_dir;
  const bool accepted = c.curl_status == 0;
  EXPECT_EQ(run.stdout_bytes, accepted ? "{\"Status\":\"ok\"}" : "");
  // Checked apart from the request count because the two can differ: in NameMismatch the handshake
  // completes, giving 1 connection, yet curl gives up before sending a request, giving 0.
  EXPECT_EQ(run.connections(true), c.tls_connections);
  EXPECT_EQ(run.requests("/APIV5/getinfo?key=vorlane").size(),
            accepted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxTrust,
    testing::Values(
        TrustCase{"TestCaTrusted", true, service_host(), {}, 0, 1},
        TrustCase{"TestCaNotTrusted",
                  false,
                  service_host(),
                  {},
                  kCurlPeerVerificationFailed,
                  0},
        // curl checks the name after the handshake has completed.
        TrustCase{"NameMismatch",
                  true,
                  "wrong-name.test",
                  {},
                  kCurlPeerVerificationFailed,
                  1},
        // The curl tool takes another bundle from CURL_CA_BUNDLE only.
        TrustCase{"OtherCaBundle",
                  true,
                  service_host(),
                  {"CURL_CA_BUNDLE=" + test_ca_dir() + "/other-ca.pem"},
                  kCurlPeerVerificationFailed,
                  0},
        TrustCase{"TestCaBundle",
                  false,
                  service_host(),
                  {"CURL_CA_BUNDLE=" + test_ca_dir() + "/ca.pem"},
                  0,
                  1}),
    [](const testing::TestParamInfo<TrustCase>& info) {
      // The name becomes part of the test's name, where GoogleTest accepts no spaces or
      // punctuation, so case names are single words.
      return std::string(info.param.name);
    });

// curl uses a proxy in two ways: for https it asks for a CONNECT tunnel to host:443, for http it
// sends a GET with the whole URL as its target. The scenario ties each target to a port, so an
// answer also shows that the proxy reached the right one.
TEST(Sandbox, ProxyTunnelsConnectAndForwardsAbsoluteGets) {
  SandboxOptions options;
  options.scenario = {
      {"routes",
       json::array({
           {{"target", "/secure"},
            {"port", 443},
            {"answers", {{{"body", "s"}}}}},
           {{"target", "/plain"}, {"port", 80}, {"answers", {{{"body", "p"}}}}},
       })}};
  options.env = {"https_proxy=http://127.0.0.1:3128",
                 "http_proxy=http://127.0.0.1:3128", empty_openssl_conf};
  // The second curl runs only if the first succeeds, so the exit status covers both, and the
  // output "sp" fixes their order.
  options.command = shell("curl -sS " + url("https", "/secure") +
                          " && curl -sS " + url("http", "/plain"));

  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.exit_status, 0) << run.state_dir;
  EXPECT_EQ(run.stdout_bytes, "sp");
  std::vector<json> proxied;
  // The log mixes several kinds of event. Only the proxy's are kept, each as a two-element JSON
  // array of method and target, so that one comparison checks their number, order and content.
  for (const json& entry : run.log) {
    if (entry["event"] == "proxy")
      proxied.push_back({entry["method"], entry["target"]});
  }
  EXPECT_EQ(proxied, (std::vector<json>{
                         {"CONNECT", service_host() + ":443"},
                         {"GET", url("http", "/plain")},
                     }));
  // The service logs the requests as well, which shows that they passed through the proxy and were
  // not answered by it.
  EXPECT_EQ(run.requests("/secure").size(), 1u);
  EXPECT_EQ(run.requests("/plain").size(), 1u);
}

// The variables are set in this process, which starts the sandbox, so they would be inherited if
// nothing removed them. Only what `options.env` names may reach the command; the SANDBOX_ pattern
// extends the check to variables with that prefix.
TEST(Sandbox, CallerProxyAndTrustVariablesDoNotReachTheCommand) {
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  ScopedEnv cert_file("SSL_CERT_FILE", "/nonexistent");
  SandboxOptions options;
  options.env = {"CHOSEN=1"};
  options.command = shell(
      "env | grep -E '^(https_proxy|SSL_CERT_FILE|"
      "CHOSEN|SANDBOX_)' | sort");

  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.stdout_bytes, "CHOSEN=1\n") << run.state_dir;
}

// Runs the three stages in order on one file: setup writes "made", the command appends " and
// changed", and inspect reads both back. That shows the stages share one overlay.
TEST(Sandbox, WritesToUsrBinLandInTheOverlayOnly) {
  const std::string name = "sandbox-selftest-marker";
  // A file of this name already on the machine would make the later check that nothing leaked out
  // meaningless.
  ASSERT_FALSE(std::filesystem::exists("/usr/bin/" + name));
  SandboxOptions options;
  options.setup = "printf made > /usr/bin/" + name;
  options.inspect = "cat /usr/bin/" + name;
  options.command = shell("printf ' and changed' >> /usr/bin/" + name);

  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.exit_status, 0) << run.state_dir;
  EXPECT_EQ(run.inspect_output, "made and changed");
  EXPECT_FALSE(std::filesystem::exists("/usr/bin/" + name));
  // With `upper_size` and `upper_mount` left empty the upper layer is on disk, so the written file
  // can still be found in the state directory after the run.
  EXPECT_TRUE(
      std::filesystem::exists(run.state_dir + "/usr-bin-upper/" + name));
}

// Each row a write inside the sandbox, in Python, and the errno it ends
// with ("ok": none). Outside the state dir (TMPDIR lies in it) and /usr/bin
// every mount is read-only: the installer that escapes /usr/bin (a link
// beside it, say) fails there and leaves the machine as it was.
struct SealedWrite {
  // Pasted between single quotes into the Python program and printed as the key of the outcome
  // line, so it must hold no apostrophe or backslash.
  const char* name;
  std::string statement;
  std::string host_path;  // must not exist on the machine afterwards
  const char* outcome;
};

// One Python program makes all the attempts in a single sandbox run and prints one line for each.
// The expected output is built in the same loop as the program, so a new row needs no other
// change.
TEST(Sandbox, WritesOutsideTheStateDirAndUsrBinFailWithErofs) {
  // The process id keeps markers of test processes running at the same time apart, and makes it
  // unlikely that `create` meets a file that is already there.
  const std::string marker = "sandbox-selftest-" + std::to_string(getpid());
  const std::string work_dir = std::filesystem::current_path().string();
  const SealedWrite writes[] = {
      {"link beside /usr/bin",
       "os.symlink('/usr/bin/tallowickvrl', '/usr/sbin/" + marker + "')",
       "/usr/sbin/" + marker, "EROFS"},
      {"file in /etc", "create('/etc/" + marker + "')", "/etc/" + marker,
       "EROFS"},
      {"/etc/hosts, bound in", "append('/etc/hosts')", "", "EROFS"},
      {"the build tree", "create('" + work_dir + "/" + marker + "')",
       work_dir + "/" + marker, "EROFS"},
      {"a sysctl", "append('/proc/sys/kernel/hostname')", "", "EROFS"},
      {"/usr/bin", "create('/usr/bin/" + marker + "')", "/usr/bin/" + marker,
       "ok"},
      {"/tmp", "create('/tmp/" + marker + "')", "/tmp/" + marker, "EROFS"},
      {"/dev/shm", "create('/dev/shm/" + marker + "')", "/dev/shm/" + marker,
       "EROFS"},
      {"TMPDIR", "create(os.environ['TMPDIR'] + '/" + marker + "')", "", "ok"},
      {"/dev/null", "append('/dev/null')", "", "ok"},
  };
  // `create` insists on a new file through O_EXCL, while `append` opens an existing one and writes
  // nothing, so a successful attempt on a device or a bound file changes no content. `attempt`
  // catches the OSError, so one refusal does not stop the rows after it and the program still
  // exits with 0.
  std::string program =
      "import errno, os\n"
      "def create(path):\n"
      "    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL))\n"
      "def append(path):\n"
      "    os.close(os.open(path, os.O_WRONLY | os.O_APPEND))\n"
      "def attempt(name, action):\n"
      "    try:\n"
      "        action()\n"
      "        print(name + ': ok')\n"
      "    except OSError as error:\n"
      "        print(name + ': ' + errno.errorcode[error.errno])\n";
  std::string expected;
  for (const SealedWrite& write : writes) {
    // The lambda delays the statement until `attempt` runs it inside its try block. The last row
    // becomes attempt('/dev/null', lambda: append('/dev/null')) and expects the line "/dev/null:
    // ok".
    program += "attempt('" + std::string(write.name) +
               "', lambda: " + write.statement + ")\n";
    expected += std::string(write.name) + ": " + write.outcome + "\n";
  }
  SandboxOptions options;
  options.command = {"/usr/bin/python3", "-c", program};

  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.exit_status, 0) << run.state_dir;
  EXPECT_EQ(run.stdout_bytes, expected) << run.stderr_bytes;
  for (const SealedWrite& write : writes) {
    if (!write.host_path.empty()) {
      // symlink_status looks at the link itself. Following it would report a link in /usr/sbin as
      // absent whenever its target does not exist on the machine, and the leak would go unnoticed.
      EXPECT_FALSE(std::filesystem::exists(
          std::filesystem::symlink_status(write.host_path)))
          << write.host_path;
    }
  }
}

// `bytes_written` is text because it goes straight into the `head -c` command line; `upper_size`
// empty keeps the upper layer on disk.
struct UsrBinLimitCase {
  const char* name;
  bool read_only;
  std::string upper_size;
  std::string bytes_written;
  bool write_succeeds;
};

void PrintTo(const UsrBinLimitCase& c, std::ostream* os) {
  *os << c.name;
}

class SandboxUsrBinLimit : public testing::TestWithParam<UsrBinLimitCase> {};

// In the read-only case bash cannot even open the file, so one byte is enough to show it. A 1M
// tmpfs holds 1048576 bytes: 100000 fit, whereas 2000000 run out of space partway and make head
// fail.
TEST_P(SandboxUsrBinLimit, WriteOutcome) {
  const UsrBinLimitCase& c = GetParam();
  SandboxOptions options;
  options.read_only_usr_bin = c.read_only;
  options.upper_size = c.upper_size;
  options.command =
      shell("head -c " + c.bytes_written + " /dev/zero > /usr/bin/big");

  SandboxRun run = run_in_sandbox(options);

  // Compares success with success, so any nonzero status counts as a failed write, whichever
  // program reported it.
  EXPECT_EQ(run.exit_status == 0, c.write_succeeds) << run.state_dir;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxUsrBinLimit,
    testing::Values(UsrBinLimitCase{"ReadOnly", true, "", "1", false},
                    UsrBinLimitCase{"FitsTmpfs", false, "1M", "100000", true},
                    UsrBinLimitCase{"FillsTmpfs", false, "1M", "2000000",
                                    false}),
    [](const testing::TestParamInfo<UsrBinLimitCase>& info) {
      return std::string(info.param.name);
    });

// The first curl does not follow redirects: it stops at /chain/2 and prints the status and the
// next hop, /chain/1. The second follows 3, 2, 1, 0 and prints the final body, "end". So /chain/2
// is requested twice and the other steps once.
TEST(Sandbox, RedirectChainCountsDownToZero) {
  SandboxOptions options;
  options.scenario = {{"routes", json::array({{{"prefix", "/chain/"},
                                               {"redirect_chain", true}}})}};
  options.command = shell(
      "curl -sS -o /dev/null -w '%{http_code} %{redirect_url}|' " +
      url("http", "/chain/2") + " && curl -sSL " + url("http", "/chain/3"));

  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.exit_status, 0) << run.state_dir;
  EXPECT_EQ(run.stdout_bytes, "302 " + url("http", "/chain/1") + "|end");
  for (const char* step : {"/chain/3", "/chain/1", "/chain/0"})
    EXPECT_EQ(run.requests(step).size(), 1u) << step;
  EXPECT_EQ(run.requests("/chain/2").size(), 2u);
}

// `answer` is one element of a route's answer list. `bytes_received` counts the body bytes curl
// passes on before it stops, also when it ends with an error.
struct FaultCase {
  const char* name;
  json answer;
  int curl_status;
  size_t bytes_received;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class SandboxFault : public testing::TestWithParam<FaultCase> {};

// The time limit of two seconds ends the hanging case; without it curl would wait for the rest of
// the body. The request count of 1 shows that curl did not try again after the fault.
TEST_P(SandboxFault, ClientSeesTheScriptedFault) {
  const FaultCase& c = GetParam();
  SandboxOptions options;
  options.scenario = one_route("/file", {c.answer});
  options.command = {"curl", "-sS", "--max-time", "2", url("http", "/file")};

  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.exit_status, c.curl_status) << run.state_dir;
  EXPECT_EQ(run.stdout_bytes.size(), c.bytes_received);
  EXPECT_EQ(run.requests("/file").size(), 1u);
}

// Both mid_body faults strike after half the body: of 100000 bytes, 50000 arrive. Only curl's
// status tells a dropped connection from a stalled one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxFault,
    testing::Values(FaultCase{"DropMidBody",
                              {{"body_size", 100000}, {"drop", "mid_body"}},
                              kCurlPartialFile,
                              50000},
                    FaultCase{"HangMidBody",
                              {{"body_size", 100000}, {"hang", "mid_body"}},
                              kCurlTimedOut,
                              50000},
                    FaultCase{"Complete",
                              {{"body_size", 100000}, {"body_byte", 65}},
                              0,
                              100000}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      return std::string(info.param.name);
    });

// The output holds a NUL and a CR LF, which text handling in the harness would cut short or alter,
// and the two streams must not mix.
TEST(Sandbox, CommandStreamsAndStatusPassThroughUnchanged) {
  SandboxOptions options;
  options.command = shell("printf 'out\\0\\r\\n'; printf err >&2; exit 7");

  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.exit_status, 7) << run.state_dir;
  // The length is given because construction from the bare literal would stop at the NUL: three
  // letters, NUL, CR and LF make 6 bytes.
  EXPECT_EQ(run.stdout_bytes, std::string("out\0\r\n", 6));
  EXPECT_EQ(run.stderr_bytes, "err");
}

// The shell sends SIGTERM, number 15, to itself, so the expected status is 143.
TEST(Sandbox, CommandKilledBySignalGives128PlusSignal) {
  SandboxOptions options;
  options.command = shell("kill -TERM $$");

  SandboxRun run = run_in_sandbox(options);

  EXPECT_EQ(run.exit_status, 128 + 15) << run.state_dir;
}

}  // namespace
}  // namespace test_support
