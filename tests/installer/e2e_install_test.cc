// The real installer in the sandbox, accepted by the local service: the
// download, the verification, the permission change, the alias link and the
// run of the client, checked byte for byte and in the sandbox's /usr/bin.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/installer_run.h"

namespace {

using test_support::alias_path;
using test_support::client_entry;
using test_support::client_path;
using test_support::demo_output;
using test_support::describe_paths;
using test_support::download_target;
using test_support::install_scenario;
using test_support::Json;
using test_support::run_installer;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::serve_client;
using test_support::unverified_line;

const std::string alias = alias_path("acme");

// The names that the run (or the setup) created or changed in /usr/bin.
std::set<std::string> touched_in_usr_bin(const SandboxRun& run) {
  std::set<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(run.state_dir + "/usr-bin-upper"))
    names.insert(entry.path().filename());
  return names;
}

// The verified client (0755) and the alias link to it are in place, and the
// run left nothing else in /usr/bin.
void expect_client_and_alias_alone(const SandboxRun& result) {
  auto state = result.inspected_by_key();
  EXPECT_EQ(state[client_path], client_entry("demo-client", "755"));
  EXPECT_EQ(state[alias], "link " + client_path);
  EXPECT_EQ(state["temporary-files"], "0");
  EXPECT_EQ(touched_in_usr_bin(result),
            (std::set<std::string>{"acmevrl", "tallowickvrl"}));
}

TEST(Install, DownloadsVerifiesMarksLinksAndRunsTheClient) {
  SandboxRun result =
      run_installer(install_scenario("acme", {serve_client("demo-client")}));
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
    SandboxRun result = run_installer(
        install_scenario(reseller_cmd, {serve_client("demo-client")}));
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
    SandboxRun result = run_installer(SandboxOptions{
        .scenario = install_scenario("acme", {serve_client("demo-client")}),
        .setup = c.setup,
        .inspect =
            describe_paths({client_path, alias, "/usr/bin/acme-target"})});
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(result.stdout_bytes, "\n" + demo_output) << c.name;
    auto state = result.inspected_by_key();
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
      // The sandbox keeps everything outside /usr/bin read-only, so a link
      // that escaped would fail there; this row keeps the host as it is.
      {"dot-dot",
       "../sbin/x",
       "",
       {"/usr/sbin/xvrl"},
       {{"/usr/sbin/xvrl", "absent"}}},
      // The same escape with /usr/sbin on a tmpfs of the sandbox's own,
      // where an escaped link would stand and be seen.
      {"dot-dot into a directory that takes writes",
       "../sbin/x",
       "mount -t tmpfs tmpfs /usr/sbin",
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
    SandboxRun result = run_installer(SandboxOptions{
        .scenario =
            install_scenario(c.reseller_cmd, {serve_client("demo-client")}),
        .setup = c.setup,
        .inspect = describe_paths(c.inspect)});
    EXPECT_EQ(result.stdout_bytes, "\n" + demo_output) << c.name;
    auto state = result.inspected_by_key();
    for (const auto& [path, expected] : c.after)
      EXPECT_EQ(state[path].substr(0, expected.size()), expected)
          << c.name << " " << path;
    // Whatever the sandbox saw, the machine holds none of these paths.
    for (const std::string& path : c.inspect)
      EXPECT_FALSE(
          std::filesystem::exists(std::filesystem::symlink_status(path)))
          << c.name << ": " << path << " on this machine";
    std::set<std::string> touched = touched_in_usr_bin(result);
    touched.erase("a");
    touched.erase("acme");
    EXPECT_EQ(touched, (std::set<std::string>{"tallowickvrl"})) << c.name;
  }
}

TEST(Install, UsrBinWithoutWriteRightsInstallsAndRequestsNothing) {
  SandboxRun result = run_installer(SandboxOptions{
      .scenario = install_scenario("acme", {serve_client("demo-client")}),
      .read_only_usr_bin = true});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(
      result.stdout_bytes,
      "\n" + unverified_line("cannot write /usr/bin: Read-only file system"));
  EXPECT_EQ(result.requests(download_target()).size(), 0u);
  auto state = result.inspected_by_key();
  EXPECT_EQ(state[client_path], "absent");
  EXPECT_EQ(state[alias], "absent");
}

TEST(Install, TheClientsArgumentsInputOutputAndStatus) {
  SandboxRun result =
      run_installer(install_scenario("acme", {serve_client("report-client")}));
  // The client ends with status 7; the installer's status stays 0.
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(
      result.stdout_bytes,
      "\nargc=1 args=try-install\nstdin=eof\nfds= 0 1 2\nout1\nerr1\nout2\n");
  EXPECT_EQ(result.stderr_bytes, "");
}

TEST(Install, TheDownloadUsesTheUpperCaseHttpProxy) {
  SandboxRun result =
      run_installer(install_scenario("acme", {serve_client("demo-client")}), "",
                    {"HTTP_PROXY=http://127.0.0.1:3128"});
  EXPECT_EQ(result.stdout_bytes, "\n" + demo_output);
  const std::string url =
      "http://" + test_support::service_host() + download_target();
  int proxied = 0;
  for (const Json& entry : result.log)
    proxied +=
        entry.value("event", "") == "proxy" && entry.value("target", "") == url;
  EXPECT_EQ(proxied, 1);
}

// No OpenSSL configuration of the host's is read, in any build: neither the
// file OPENSSL_CONF names nor the default one, here one that leaves OpenSSL
// only its "null" provider (no digest, no TLS) and one that sets TLS groups
// and signature algorithms in a section of its own, as an administrator
// might. Read, the first ends the run before any request. Where the
// default file is replaced, OPENSSL_CONF is taken away, since the tests run
// with one of their own (tests/CMakeLists.txt) that would stand in for the
// default file.
TEST(Install, NoOpenSslConfigurationOfTheHostIsRead) {
  const std::string dir = test_support::fresh_test_dir("openssl-conf");
  ASSERT_FALSE(dir.empty());
  auto write_file = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  };
  write_file(dir + "/null.cnf",
             "openssl_conf = hostile\n[hostile]\nproviders = providers\n"
             "[providers]\nnull = null_provider\n[null_provider]\n"
             "activate = 1\n");
  write_file(dir + "/groups.cnf",
             "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
             "system_default = tls\n[tls]\nGroups = P-384\n"
             "SignatureAlgorithms = RSA+SHA512\n");
  write_file(dir + "/including.cnf", ".include " + dir + "/groups.cnf\n");
  struct Case {
    const char* name;
    std::string env;  // "": the default file is replaced
    std::string setup;
  };
  // Debian's OpenSSL directory; its openssl.cnf links to /etc/ssl.
  const std::string default_file =
      "mount --bind " + dir + "/null.cnf /usr/lib/ssl/openssl.cnf";
  for (const Case& c :
       {Case{"OPENSSL_CONF", "OPENSSL_CONF=" + dir + "/null.cnf", ""},
        Case{"default file", "", default_file},
        Case{"an included section", "OPENSSL_CONF=" + dir + "/including.cnf",
             ""}}) {
    SandboxOptions options;
    options.scenario = install_scenario("acme", {serve_client("demo-client")});
    if (c.env.empty())
      options.command = {"/usr/bin/env", "-u", "OPENSSL_CONF",
                         test_support::installer_under_test()};
    else
      options.env = {c.env};
    options.setup = c.setup;
    SandboxRun result = run_installer(options);
    EXPECT_EQ(result.stdout_bytes, "\n" + demo_output) << c.name;
    EXPECT_EQ(result.stderr_bytes, "") << c.name;
    EXPECT_EQ(result.inspected_by_key()[client_path],
              client_entry("demo-client", "755"))
        << c.name;
  }
}

}  // namespace

// Whatever umask root runs it with, the client it leaves is never writable
// by group or others; execute permission follows the umask, as chmod +x does.
TEST(Install, ClientIsNeverWritableByGroupOrOthers) {
  struct Case {
    const char* umask;
    const char* mode;
  };
  for (const Case& c :
       {Case{"000", "755"}, Case{"002", "755"}, Case{"022", "755"},
        Case{"027", "750"}, Case{"077", "700"}}) {
    SandboxOptions options;
    options.scenario = install_scenario("acme", {serve_client("demo-client")});
    options.command = {"/bin/sh", "-c",
                       std::string("umask ") + c.umask + " && exec \"$0\"",
                       test_support::installer_under_test()};
    options.inspect = describe_paths({client_path});
    SandboxRun result = run_installer(options);
    EXPECT_EQ(result.exit_status, 0) << c.umask;
    EXPECT_EQ(result.stdout_bytes, "\n" + demo_output) << c.umask;
    EXPECT_EQ(result.inspected_by_key()[client_path],
              client_entry("demo-client", c.mode))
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
  options.command = {"/bin/sh",
                     "-c",
                     runs_together,
                     "runs-together",
                     std::to_string(runs),
                     test_support::installer_under_test()};
  return run_installer(options);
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
  Json download = serve_client("demo-client");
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
    options.scenario = install_scenario("acme", {slow_demo_client(0.004)});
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
    std::fputs(
        "#!/bin/sh\nsleep 0.5\n/bin/bash \"$@\"\nstatus=$?\n"
        "sleep 0.5\nexit $status\n",
        file);
    std::fclose(file);
    std::filesystem::permissions(shell_dir + "/bash",
                                 std::filesystem::perms::owner_all);
  }
  SandboxOptions options;
  options.scenario = install_scenario(
      "acme",
      Json::array({serve_client("demo-client"), slow_demo_client(0.0027)}));
  options.env = {"PATH=" + shell_dir + ":/usr/bin:/bin"};
  SandboxRun result = run_together(2, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_bytes, every_run_complete(2));
  expect_client_and_alias_alone(result);
}
