// The real installer in the sandbox, accepted by the local service: the
// download, the verification, the permission change, the alias link and the
// run of the client, checked byte for byte and in the sandbox's /usr/bin.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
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
using e2e::Json;
using e2e::red;
using e2e::serve_file;
using e2e::unverified_line;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;

const std::string demo_client = e2e::client_file("demo-client");

Json accepted_record(const std::string& reseller_cmd) {
  return answer(
      200, Json{{"Status", "success"}, {"Reseller_cmd", reseller_cmd}}.dump());
}

Json install_scenario(const std::string& reseller_cmd, Json download_answer) {
  return e2e::scenario(
      Json::array({e2e::info_route({accepted_record(reseller_cmd)}),
                   download_route(Json::array({std::move(download_answer)}))}));
}

// One line per path: "file MODE DIGEST", "link TARGET", "dir ENTRIES" or
// "absent", keyed by the path.
const char* describe_entries = R"sh(
for p in "$@"; do
  if [ -L "$p" ]; then echo "$p link $(readlink "$p")"
  elif [ -d "$p" ]; then echo "$p dir $(ls -A "$p" | tr '\n' ' ')"
  elif [ -f "$p" ]; then echo "$p file $(stat -c %a "$p") $(sha256sum < "$p" | cut -c1-64)"
  else echo "$p absent"; fi
done)sh";

std::string inspect_paths(const std::vector<std::string>& paths) {
  std::string script = "set -- ";
  for (const std::string& path : paths) script += "'" + path + "' ";
  return script + "\n" + describe_entries;
}

std::map<std::string, std::string> entries(const SandboxRun& run) {
  return run.inspected_by_key();
}

// The names that the run (or the setup) created or changed in /usr/bin.
std::set<std::string> touched_in_usr_bin(const SandboxRun& run) {
  std::set<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(run.state_dir + "/usr-bin-upper"))
    names.insert(entry.path().filename());
  return names;
}

struct Install {
  Json scenario;
  std::string setup;
  std::vector<std::string> inspect = {"/usr/bin/tallowickvrl",
                                      "/usr/bin/acmevrl"};
  std::vector<std::string> env;
  bool read_only_usr_bin = false;
};

Install installing(Json scenario, std::string setup = "") {
  Install install;
  install.scenario = std::move(scenario);
  install.setup = std::move(setup);
  return install;
}

SandboxRun run(const Install& install) {
  SandboxOptions options;
  options.scenario = install.scenario;
  options.setup = install.setup;
  options.inspect = inspect_paths(install.inspect);
  options.env = install.env;
  options.read_only_usr_bin = install.read_only_usr_bin;
  return run_in_sandbox(options);
}

const std::string place_demo_client =
    "cp '" + demo_client +
    "' /usr/bin/tallowickvrl && chmod 644 /usr/bin/tallowickvrl";

// The verified client (0755) and the alias link to it are in place, and the
// run left nothing else in /usr/bin.
void expect_client_and_alias_alone(const SandboxRun& result) {
  auto state = entries(result);
  EXPECT_EQ(state["/usr/bin/tallowickvrl"],
            "file 755 " + digest_of(demo_client));
  EXPECT_EQ(state["/usr/bin/acmevrl"], "link /usr/bin/tallowickvrl");
  EXPECT_EQ(touched_in_usr_bin(result),
            (std::set<std::string>{"acmevrl", "tallowickvrl"}));
}

TEST(Install, DownloadsVerifiesMarksLinksAndRunsTheClient) {
  SandboxRun result =
      run(installing(install_scenario("acme", serve_file(demo_client))));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_bytes, "\n" + demo_output);
  EXPECT_EQ(result.stderr_bytes, "");
  expect_client_and_alias_alone(result);
  std::vector<Json> downloads = result.requests(download_target());
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["port"], 80);
  EXPECT_EQ(downloads[0]["tls"], false);
}

TEST(Install, NoAliasWhenTheNameIsTheClientsOwn) {
  for (const char* reseller_cmd : {"", "tallowick"}) {
    SandboxRun result = run(
        installing(install_scenario(reseller_cmd, serve_file(demo_client))));
    EXPECT_EQ(result.stdout_bytes, "\n" + demo_output) << reseller_cmd;
    EXPECT_EQ(touched_in_usr_bin(result),
              (std::set<std::string>{"tallowickvrl"}))
        << reseller_cmd;
  }
}

TEST(Install, WhatStoodAtTheAliasPath) {
  struct Case {
    const char* name;
    std::string setup;
    std::string alias_after;
    std::string other_after;  // /usr/bin/acme-target, where the case uses it
  };
  const std::string other_file =
      "printf 'keep me' > /usr/bin/acme-target && chmod 600 "
      "/usr/bin/acme-target";
  const Case cases[] = {
      {"regular file", "echo old > /usr/bin/acmevrl",
       "link /usr/bin/tallowickvrl", ""},
      {"link to an existing file",
       other_file + " && ln -s /usr/bin/acme-target /usr/bin/acmevrl",
       "link /usr/bin/tallowickvrl", "file 600"},
      {"dangling link", "ln -s /nonexistent/target /usr/bin/acmevrl",
       "link /nonexistent/target", ""},
      {"empty directory", "mkdir /usr/bin/acmevrl",
       "link /usr/bin/tallowickvrl", ""},
      {"directory with entries",
       "mkdir /usr/bin/acmevrl && touch /usr/bin/acmevrl/inside", "dir inside ",
       ""},
  };
  for (const Case& c : cases) {
    Install install =
        installing(install_scenario("acme", serve_file(demo_client)), c.setup);
    install.inspect.push_back("/usr/bin/acme-target");
    SandboxRun result = run(install);
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(result.stdout_bytes, "\n" + demo_output) << c.name;
    auto state = entries(result);
    EXPECT_EQ(state["/usr/bin/acmevrl"], c.alias_after) << c.name;
    if (!c.other_after.empty()) {
      // The old link's target is left alone.
      EXPECT_EQ(state["/usr/bin/acme-target"].substr(0, c.other_after.size()),
                c.other_after)
          << c.name;
    }
  }
}

TEST(Install, AliasNamesThatAreNotOneFileNameChangeNothing) {
  struct Case {
    const char* name;
    std::string reseller_cmd;
    std::string setup;
    std::vector<std::string> inspect;
    std::map<std::string, std::string> after;
  };
  const Case cases[] = {
      {"slash",
       "a/b",
       "mkdir /usr/bin/a && echo x > /usr/bin/a/bvrl",
       {"/usr/bin/a/bvrl"},
       {{"/usr/bin/a/bvrl", "file 644"}}},
      {"dot-dot",
       "../sbin/x",
       "",
       {"/usr/sbin/xvrl"},
       {{"/usr/sbin/xvrl", "absent"}}},
      // A NUL byte must not cut the path short at "/usr/bin/acme".
      {"NUL byte",
       std::string("acme\0x", 6),
       "echo x > /usr/bin/acme",
       {"/usr/bin/acme"},
       {{"/usr/bin/acme", "file 644"}}},
  };
  for (const Case& c : cases) {
    Install install = installing(
        install_scenario(c.reseller_cmd, serve_file(demo_client)), c.setup);
    install.inspect = c.inspect;
    SandboxRun result = run(install);
    EXPECT_EQ(result.stdout_bytes, "\n" + demo_output) << c.name;
    auto state = entries(result);
    for (const auto& [path, expected] : c.after)
      EXPECT_EQ(state[path].substr(0, expected.size()), expected)
          << c.name << " " << path;
    std::set<std::string> touched = touched_in_usr_bin(result);
    touched.erase("a");
    touched.erase("acme");
    EXPECT_EQ(touched, (std::set<std::string>{"tallowickvrl"})) << c.name;
  }
}

TEST(Install, FailedOrTamperedDownloads) {
  const std::string tampered =
      std::string(TEST_STATE_DIR) + "/tampered-demo-client";
  {
    std::filesystem::create_directories(TEST_STATE_DIR);
    std::filesystem::copy_file(
        demo_client, tampered,
        std::filesystem::copy_options::overwrite_existing);
    FILE* file = std::fopen(tampered.c_str(), "a");
    ASSERT_NE(file, nullptr);
    std::fputs("echo 'tampered: running as root'\n", file);
    std::fclose(file);
  }
  const std::string demo_digest = digest_of(demo_client);
  struct Case {
    const char* name;
    Json download;
    std::string setup;
    std::string output;
    std::string client_after;
  };
  const Case cases[] = {
      {"404, earlier verified client", answer(404, "gone"), place_demo_client,
       "\n" + demo_output, "file 755 " + demo_digest},
      {"404, no client", answer(404, "gone"), "",
       "\n" + unverified_line(e2e::http_404),
       "absent"},
      {"tampered, earlier verified client", serve_file(tampered),
       place_demo_client, "\n" + demo_output, "file 755 " + demo_digest},
      {"tampered, no client", serve_file(tampered), "",
       "\n" + unverified_line(e2e::not_a_trusted_build),
       "absent"},
      {"404, earlier unverified file", answer(404, "gone"),
       "echo 'echo not ours' > /usr/bin/tallowickvrl && chmod 644 "
       "/usr/bin/tallowickvrl",
       "\n" + unverified_line(e2e::http_404), "file 644"},
  };
  for (const Case& c : cases) {
    Install install = installing(install_scenario("acme", c.download), c.setup);
    SandboxRun result = run(install);
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(result.stdout_bytes, c.output) << c.name;
    auto state = entries(result);
    EXPECT_EQ(state["/usr/bin/tallowickvrl"].substr(0, c.client_after.size()),
              c.client_after)
        << c.name;
    // An unverified client gets no alias either.
    const bool ran = c.output.find("could not be verified") == std::string::npos;
    EXPECT_EQ(state["/usr/bin/acmevrl"],
              ran ? "link /usr/bin/tallowickvrl" : "absent")
        << c.name;
  }
}

TEST(Install, UsrBinWithoutWriteRightsInstallsAndRequestsNothing) {
  Install install =
      installing(install_scenario("acme", serve_file(demo_client)));
  install.read_only_usr_bin = true;
  SandboxRun result = run(install);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_bytes,
            "\n" + unverified_line(
                        "cannot write /usr/bin: Read-only file system"));
  EXPECT_EQ(result.requests(download_target()).size(), 0u);
  auto state = entries(result);
  EXPECT_EQ(state["/usr/bin/tallowickvrl"], "absent");
  EXPECT_EQ(state["/usr/bin/acmevrl"], "absent");
}

TEST(Install, TheClientsArgumentsInputOutputAndStatus) {
  SKIP_UNLESS_TRUSTED("report-client");
  SandboxRun result = run(installing(
      install_scenario("acme", serve_file(e2e::client_file("report-client")))));
  // The client ends with status 7; the installer's status stays 0.
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(
      result.stdout_bytes,
      "\nargc=1 args=try-install\nstdin=eof\nfds= 0 1 2\nout1\nerr1\nout2\n");
  EXPECT_EQ(result.stderr_bytes, "");
}

TEST(Install, TheDownloadUsesTheUpperCaseHttpProxy) {
  Install install =
      installing(install_scenario("acme", serve_file(demo_client)));
  install.env = {"HTTP_PROXY=http://127.0.0.1:3128"};
  SandboxRun result = run(install);
  EXPECT_EQ(result.stdout_bytes, "\n" + demo_output);
  const std::string url =
      "http://" + test_support::service_host() + download_target();
  int proxied = 0;
  for (const Json& entry : result.log)
    proxied +=
        entry.value("event", "") == "proxy" && entry.value("target", "") == url;
  EXPECT_EQ(proxied, 1);
}

}  // namespace

// Whatever umask root runs it with, the client it leaves is never writable
// by group or others; execute permission follows the umask, as chmod +x does.
TEST(Install, ClientIsNeverWritableByGroupOrOthers) {
  struct Case {
    const char* umask;
    const char* mode;
  };
  for (const Case& c : {Case{"000", "755"}, Case{"002", "755"},
                        Case{"022", "755"}, Case{"027", "750"},
                        Case{"077", "700"}}) {
    SandboxOptions options;
    options.scenario = install_scenario("acme", serve_file(demo_client));
    options.command = {"/bin/sh", "-c", std::string("umask ") + c.umask +
                                            " && exec \"$0\"",
                       test_support::installer_under_test()};
    options.inspect = inspect_paths({"/usr/bin/tallowickvrl"});
    SandboxRun result = run_in_sandbox(options);
    EXPECT_EQ(result.exit_status, 0) << c.umask;
    EXPECT_EQ(result.stdout_bytes, "\n" + demo_output) << c.umask;
    EXPECT_EQ(entries(result)["/usr/bin/tallowickvrl"],
              std::string("file ") + c.mode + " " + digest_of(demo_client))
        << c.umask;
  }
}

// Starts `runs` installers at the same moment in one sandbox. Its standard
// output holds, for each run in turn, "run I: status S" and what the run
// wrote.
SandboxRun run_together(int runs, SandboxOptions options) {
  const std::string runs_together = R"sh(
out=$(mktemp -d)
i=0
while [ "$i" -lt "$1" ]; do
  i=$((i + 1))
  "$2" >"$out/$i.out" 2>"$out/$i.err" &
  eval "pid_$i=$!"
done
i=0
while [ "$i" -lt "$1" ]; do
  i=$((i + 1))
  eval "wait \$pid_$i"
  echo "run $i: status $?"
  cat "$out/$i.out" "$out/$i.err"
done)sh";
  options.command = {"/bin/sh", "-c", runs_together, "runs-together",
                     std::to_string(runs),
                     test_support::installer_under_test()};
  options.inspect = inspect_paths({"/usr/bin/tallowickvrl", "/usr/bin/acmevrl"});
  return run_in_sandbox(options);
}

// What `run_together` prints when every run installed and ran the client.
std::string every_run_complete(int runs) {
  std::string expected;
  for (int i = 1; i <= runs; ++i)
    expected += "run " + std::to_string(i) + ": status 0\n\n" + demo_output;
  return expected;
}

// The demo client, one byte every `interval` seconds.
Json slow_demo_client(double interval) {
  Json download = serve_file(demo_client);
  download["byte_interval"] = interval;
  return download;
}

// Installers started at the same moment on one host, against a download
// slow enough that they all overlap, with a part file that a killed run left
// behind. Each run ends with the whole client run and its output relayed;
// the verified client and its alias are in place and nothing else is left.
TEST(Install, RunsStartedTogetherEachInstallAndRunTheClient) {
  for (int runs : {2, 5}) {
    SCOPED_TRACE(std::to_string(runs) + " runs");
    SandboxOptions options;
    // About 0.7 s a download.
    options.scenario = install_scenario("acme", slow_demo_client(0.004));
    options.setup =
        "printf 'partial' > /usr/bin/.tallowickvrl.part-00000000deadbeef";
    SandboxRun result = run_together(runs, options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.stdout_bytes, every_run_complete(runs));
    expect_client_and_alias_alone(result);
    EXPECT_EQ(result.requests(download_target()).size(),
              static_cast<size_t>(runs));
  }
}

// Two runs whose downloads end about 0.7 s apart, with a shell that takes
// 0.5 s before and after the permission change. Were they not to take turns,
// the later download would put its new file, not yet executable, in place
// after the first run's permission change and before the first run starts
// the client, which then could not be started.
TEST(Install, ALaterDownloadCannotReplaceTheClientBeforeTheFirstRunStartsIt) {
  const std::string shell_dir = std::string(TEST_STATE_DIR) + "/slow-shell";
  std::filesystem::create_directories(shell_dir);
  {
    FILE* file = std::fopen((shell_dir + "/bash").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("#!/bin/sh\nsleep 0.5\n/bin/bash \"$@\"\nstatus=$?\n"
               "sleep 0.5\nexit $status\n",
               file);
    std::fclose(file);
    std::filesystem::permissions(shell_dir + "/bash",
                                 std::filesystem::perms::owner_all);
  }
  SandboxOptions options;
  options.scenario = e2e::scenario(Json::array(
      {e2e::info_route({accepted_record("acme")}),
       download_route(Json::array(
           {serve_file(demo_client), slow_demo_client(0.0027)}))}));
  options.env = {"PATH=" + shell_dir + ":/usr/bin:/bin"};
  SandboxRun result = run_together(2, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_bytes, every_run_complete(2));
  expect_client_and_alias_alone(result);
}
