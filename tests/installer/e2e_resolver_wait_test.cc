// How long the installer waits for name servers that never answer, when the
// service host is not in /etc/hosts: the timeout: and attempts: of
// resolv.conf spent as glibc spends them. Each try of a look-up gets the
// timeout, the first three name servers are asked in turn, and the round
// is made `attempts` times. The ordinary build looks names up through
// glibc itself and the release through c-ares, so the same table holds for
// both. Every run makes three look-ups (the probe, the second probe, the
// fetch), none of which finds the host: two empty lines, nothing requested.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/installer_scenario.h"
#include "tests/support/sandbox_run.h"

namespace {

using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;

constexpr int look_ups_a_run = 3;
constexpr double slack_seconds = 0.4;

// Inside the sandbox: /etc/hosts without the service host, `resolv_conf`
// as /etc/resolv.conf, and silent name servers at `servers`, which note
// when each query came in (STATE/dns.log).
std::string silent_servers_setup(const std::string& resolv_conf,
                                 const std::vector<std::string>& servers) {
  std::string listen;
  for (const std::string& server : servers) listen += " " + server + ":silent";
  return "set -e\n"
         "printf '127.0.0.1 localhost\\n' > "
         "\"$SANDBOX_STATE/hosts-only-local\"\n"
         "mount --bind \"$SANDBOX_STATE/hosts-only-local\" /etc/hosts\n"
         "printf '" +
         resolv_conf +
         "' > \"$SANDBOX_STATE/resolv.conf\"\n"
         "mount --bind \"$SANDBOX_STATE/resolv.conf\" /etc/resolv.conf\n"
         "python3 " DNS_RESPONDER
         " \"$SANDBOX_STATE/dns.log\" \"$SANDBOX_STATE/dns.ready\" --times "
         "unused.test=127.0.0.9 --" +
         listen +
         " </dev/null >/dev/null 2>&1 &\n"
         "for i in $(seq 100); do\n"
         "  [ -e \"$SANDBOX_STATE/dns.ready\" ] && exit 0\n"
         "  sleep 0.05\n"
         "done\n"
         "exit 1\n";
}

struct Query {
  std::string server;
  double time;
};

// The A queries for the service host, in the order they came in.
std::vector<Query> host_queries(const SandboxRun& run) {
  std::ifstream log(run.state_dir + "/dns.log");
  std::vector<Query> queries;
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream words(line);
    std::string word, server, name, type;
    double time = 0;
    if (words >> word >> server >> name >> type >> time && word == "query" &&
        name == test_support::service_host() && type == "A")
      queries.push_back({server, time});
  }
  return queries;
}

struct Try {
  std::string server;
  double offset;  // Seconds after the look-up's first query.
};

struct Case {
  const char* name;
  std::string resolv_conf;
  std::vector<std::string> servers;
  std::vector<Try> tries;  // Of one look-up.
  double look_up_seconds;
};

// "SERVER@OFFSET ..." for the tries of each look-up, offsets rounded to
// the tenth of a second within the slack, and the look-ups' lengths.
std::string describe_look_ups(const std::vector<Query>& queries,
                              const Case& c) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(0);
  const std::size_t per_look_up = c.tries.size();
  for (std::size_t first = 0; first < queries.size(); first += per_look_up) {
    text << "look-up:";
    for (std::size_t i = first; i < first + per_look_up && i < queries.size();
         ++i) {
      double offset = queries[i].time - queries[first].time;
      double expected =
          i - first < c.tries.size() ? c.tries[i - first].offset : -100;
      text << " " << queries[i].server << "@"
           << (std::fabs(offset - expected) <= slack_seconds ? expected
                                                             : offset);
    }
    if (first + per_look_up < queries.size()) {
      double length = queries[first + per_look_up].time - queries[first].time;
      text << " took "
           << (length >= c.look_up_seconds &&
                       length <= c.look_up_seconds + slack_seconds + 0.3
                   ? c.look_up_seconds
                   : length);
    }
    text << "\n";
  }
  return text.str();
}

std::string expected_look_ups(const Case& c) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(0);
  for (int look_up = 0; look_up < look_ups_a_run; ++look_up) {
    text << "look-up:";
    for (const Try& t : c.tries) text << " " << t.server << "@" << t.offset;
    if (look_up + 1 < look_ups_a_run)
      text << " took " << c.look_up_seconds;
    text << "\n";
  }
  return text.str();
}

void expect_waits(const Case& c) {
  SCOPED_TRACE(c.name);
  SandboxOptions options;
  options.setup = silent_servers_setup(c.resolv_conf, c.servers);
  SandboxRun run = run_in_sandbox(options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\n\n");
  EXPECT_EQ(describe_look_ups(host_queries(run), c), expected_look_ups(c));
}

TEST(ResolverWait, EachTryGetsTheTimeoutRoundAfterRound) {
  const Case cases[] = {
      {"one server, timeout:1 attempts:3",
       "options timeout:1 attempts:3\\nnameserver 127.0.0.61\\n",
       {"127.0.0.61"},
       {{"127.0.0.61", 0}, {"127.0.0.61", 1}, {"127.0.0.61", 2}},
       3},
      {"two servers in turn, timeout:1 attempts:2",
       "options timeout:1 attempts:2\\nnameserver 127.0.0.61\\n"
       "nameserver 127.0.0.62\\n",
       {"127.0.0.61", "127.0.0.62"},
       {{"127.0.0.61", 0},
        {"127.0.0.62", 1},
        {"127.0.0.61", 2},
        {"127.0.0.62", 3}},
       4},
      {"four servers: the fourth is never asked",
       "options timeout:1 attempts:1\\nnameserver 127.0.0.61\\n"
       "nameserver 127.0.0.62\\nnameserver 127.0.0.63\\n"
       "nameserver 127.0.0.64\\n",
       {"127.0.0.61", "127.0.0.62", "127.0.0.63", "127.0.0.64"},
       {{"127.0.0.61", 0}, {"127.0.0.62", 1}, {"127.0.0.63", 2}},
       3},
  };
  for (const Case& c : cases) expect_waits(c);
}

// No options at all: glibc's 5 seconds and 2 attempts, 10 seconds a look-up.
TEST(ResolverWait, NothingSetMeansFiveSecondsTwice) {
  expect_waits({"one server, no options",
                "nameserver 127.0.0.61\\n",
                {"127.0.0.61"},
                {{"127.0.0.61", 0}, {"127.0.0.61", 5}},
                10});
}

}  // namespace
