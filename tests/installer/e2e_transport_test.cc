// The real installer in the sandbox where the way to the service is hard:
// name servers that never answer, and an HTTPS proxy whose certificate must
// be verified as the service's is.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/installer_run.h"

namespace {

using test_support::Json;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;

Json accepted_scenario() {
  return test_support::install_scenario(
      "acme", {test_support::serve_client("demo-client")});
}

// Name look-ups that get no answer at all: /etc/hosts does not name the
// service host, and the three name servers of resolv.conf (loopback
// addresses, so that a query reaches a listener rather than an ICMP error)
// note every query and never answer. With glibc's options (5 s a try, 2
// tries) a look-up would take about 28 s.
std::string silent_name_servers() {
  return R"sh(
printf '127.0.0.1 localhost\n' >"$SANDBOX_STATE/hosts-no-service"
mount --bind "$SANDBOX_STATE/hosts-no-service" /etc/hosts
printf 'nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\n' \
  >"$SANDBOX_STATE/resolv.conf"
mount --bind "$SANDBOX_STATE/resolv.conf" /etc/resolv.conf
rm -f "$SANDBOX_STATE/dns.ready"
/usr/bin/python3 ')sh" +
         std::string(DNS_RESPONDER) +
         R"sh(' "$SANDBOX_STATE/dns.log" "$SANDBOX_STATE/dns.ready" -- \
  127.0.0.1:silent 127.0.0.2:silent 127.0.0.3:silent \
  </dev/null >/dev/null 2>&1 &
for i in $(seq 100); do [ -e "$SANDBOX_STATE/dns.ready" ] && exit 0; sleep 0.1; done
exit 1
)sh";
}

// Each line of the command's output, prefixed with the milliseconds since
// the start at which it arrived; a last line "MS end".
std::vector<std::string> timed_run() {
  return {"/bin/bash", "-c",
          R"sh(start=$(date +%s%N)
"$0" | while IFS= read -r line; do
  echo "$((($(date +%s%N) - start) / 1000000)) [$line]"
done
echo "$((($(date +%s%N) - start) / 1000000)) end")sh",
          test_support::installer_under_test()};
}

struct TimedLine {
  long milliseconds;
  std::string text;
};

std::vector<TimedLine> timed_lines(const std::string& output) {
  std::vector<TimedLine> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    lines.push_back({std::stol(line.substr(0, space)), line.substr(space + 1)});
  }
  return lines;
}

// Three info requests (two probes and the fetch), each ended by its own
// 20-second limit, not by the name servers' much longer silence.
TEST(SilentNameServers, EachInfoRequestEndsAtItsTimeLimit) {
  SandboxOptions options;
  options.scenario = accepted_scenario();
  options.setup = silent_name_servers();
  options.inspect = R"(grep -c '^query' "$SANDBOX_STATE/dns.log")";
  options.command = timed_run();
  SandboxRun run = run_in_sandbox(options);
  EXPECT_EQ(run.exit_status, 0);
  const std::vector<TimedLine> lines = timed_lines(run.stdout_bytes);
  ASSERT_EQ(lines.size(), 3u) << run.stdout_bytes << run.state_dir;
  // The first empty line follows the first probe.
  EXPECT_EQ(lines[0].text, "[]");
  EXPECT_GE(lines[0].milliseconds, 19500);
  EXPECT_LE(lines[0].milliseconds, 20500);
  // No answer: a second empty line after the second probe and the fetch.
  EXPECT_EQ(lines[1].text, "[]");
  EXPECT_GE(lines[1].milliseconds, 3 * 19500);
  EXPECT_LE(lines[1].milliseconds, 3 * 20500);
  EXPECT_EQ(lines[2].text, "end");
  EXPECT_LE(lines[2].milliseconds, 3 * 20500);
  EXPECT_NE(run.inspect_output, "0\n") << "the name servers were never asked";
  EXPECT_EQ(run.log.size(), 0u) << "the service was reached";
}

// stunnel on 127.0.0.1:3129 in front of the local proxy, with a certificate
// for the service host: the test CA's server certificate, or one from a CA
// made for the run that nothing trusts.
std::string tls_proxy(bool from_test_ca) {
  const std::string ca = test_support::test_ca_dir();
  const std::string host = test_support::service_host();
  std::string script = "d=\"$SANDBOX_STATE/tls-proxy\"; mkdir -p \"$d\"\n";
  if (from_test_ca) {
    script += "cert='" + ca + "/server.pem'; key='" + ca + "/server-key.pem'\n";
  } else {
    script += R"sh(cert="$d/server.pem"; key="$d/server-key.pem"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$d/ca-key.pem" -out "$d/ca.pem" -days 2 -subj "/CN=Elsewhere CA" \
  -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$key" -subj "/CN=)sh" +
              host + R"sh(" 2>/dev/null |
  openssl x509 -req -CA "$d/ca.pem" -CAkey "$d/ca-key.pem" -days 2 \
    -extfile <(printf 'subjectAltName=DNS:)sh" +
              host + R"sh(\n') -out "$cert" 2>/dev/null
)sh";
  }
  script += R"sh(cat >"$d/stunnel.conf" <<EOF
foreground = no
pid = $d/stunnel.pid
output = $d/stunnel.log
[proxy]
accept = 127.0.0.1:3129
connect = 127.0.0.1:3128
cert = $cert
key = $key
EOF
stunnel "$d/stunnel.conf" || exit 1
for i in $(seq 100); do
  ss -Hltn 'sport = :3129' | grep -q . && exit 0
  sleep 0.1
done
exit 1
)sh";
  return script;
}

// An HTTPS proxy is trusted as the service is: against the trust store that
// SSL_CERT_FILE names (here the test CA alone, which the system's bundle
// does not hold), not against a default of the HTTP library's.
TEST(TlsProxy, IsVerifiedAgainstTheServicesTrustStore) {
  const std::string proxy =
      "https_proxy=https://" + test_support::service_host() + ":3129";
  struct Case {
    const char* name;
    bool proxy_from_test_ca;
    std::string output;
  };
  const Case cases[] = {
      {"a certificate from the trusted CA: the run installs", true,
       "\n" + test_support::demo_output},
      {"a certificate from another CA: no answer", false, "\n\n"},
  };
  for (const Case& c : cases) {
    SandboxOptions options;
    options.scenario = accepted_scenario();
    options.setup = tls_proxy(c.proxy_from_test_ca);
    options.trust_test_ca = false;
    options.env = {proxy,
                   "SSL_CERT_FILE=" + test_support::test_ca_dir() + "/ca.pem"};
    SandboxRun run = run_in_sandbox(options);
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.stdout_bytes, c.output) << c.name << "; " << run.state_dir;
    // A proxy that is not trusted is never asked to open a tunnel.
    EXPECT_EQ(run.proxy_tunnels() > 0, c.proxy_from_test_ca) << c.name;
    EXPECT_EQ(run.requests(test_support::info_target()).size() > 0,
              c.proxy_from_test_ca)
        << c.name;
  }
}

}  // namespace
