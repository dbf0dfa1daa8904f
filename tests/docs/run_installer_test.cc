// The administrator's scripts under docs/examples, in the sandbox around the
// real installer against the local service: run-installer, the check that
// the cloud-init and Ansible snippets rely on, passes the installer's output
// through and ends with a status of its own for each kind of outcome, 0
// only when a new client was installed and run;
// uninstall-client removes what runs left behind, and nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/docs/doc_page.h"
#include "tests/support/installer_scenario.h"
#include "tests/support/sandbox_run.h"

namespace {

using test_support::answer;
using test_support::info_route;
using test_support::Json;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;

const std::string run_installer = std::string(EXAMPLES_DIR) + "/run-installer";
const std::string uninstall_client =
    std::string(EXAMPLES_DIR) + "/uninstall-client";
const std::string demo_client = test_support::client_file("demo-client");

Json accepting_service(Json download) {
  return test_support::scenario(Json::array(
      {info_route({answer(200, R"({"Status":"success","Reseller_cmd":"acme"})")}),
       test_support::download_route({std::move(download)})}));
}

const std::string place_demo_client =
    "cp '" + demo_client +
    "' /usr/bin/tallowickvrl && chmod 644 /usr/bin/tallowickvrl";

// An installer that finds no bash on its PATH, so its chmod step does
// nothing and the client it downloaded is left without its x bits.
std::string installer_without_bash() {
  const std::string dir = std::string(TEST_STATE_DIR) + "/run-installer";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/installer-without-bash";
  std::ofstream(path) << "#!/bin/sh\nPATH=/nonexistent exec '"
                      << test_support::installer_under_test() << "'\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// The last line of `text`, without its line end.
std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  const std::size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

// Holds the installers' lock in the sandbox for a minute, as a hanging
// run would, so that one that waits only a few seconds gives up.
const std::string hold_the_lock =
    "mkdir -m 700 /run/tallowick && "
    "(flock -x /run/tallowick sleep 60 </dev/null >/dev/null 2>&1 &) && "
    "while flock -n -x /run/tallowick true; do sleep 0.05; done";

struct Case {
  const char* name;
  Json scenario;
  std::string setup;
  std::string installer;  // empty: the installer under test
  std::string expected_digest;
  int status;             // run-installer's
  std::string output;     // the installer's, passed through; "*": any
  std::string complaint;  // part of run-installer's line on stderr
};

TEST(RunInstaller, GivesEachOutcomeItsOwnStatus) {
  const std::string demo_digest = test_support::digest_of(demo_client);
  const std::string other_digest =
      test_support::digest_of(test_support::client_file("silent-client"));
  const std::string installed = "\n" + test_support::demo_output;
  const Json accepted = accepting_service(test_support::serve_file(demo_client));
  const Json no_download = accepting_service(answer(404, "gone"));
  const Case cases[] = {
      {"installed", accepted, "", "", "", 0, installed, ""},
      {"installed, the expected digest", accepted, "", "", demo_digest, 0,
       installed, ""},
      // The same build again, in place of the earlier file: a new file all
      // the same, so not taken for the earlier client.
      {"installed over an earlier client", accepted, place_demo_client, "",
       "", 0, installed, ""},
      {"installed, another build than expected", accepted, "", "",
       other_digest, 10, installed, "SHA-256 " + demo_digest},
      {"refused", test_support::info_scenario({answer(403, R"({"Status":"error","Msg":"Licence expired"})")}),
       "", "", "", 3, "\n" + test_support::red("Licence expired") + "\n",
       "refused: Licence expired"},
      // The service's text with escape codes and a control byte of its
      // own: run-installer's line shows it as text.
      {"refused, the text with escape codes",
       test_support::info_scenario({answer(403, R"({"Status":"error","Msg":"Licence \u001b[1mexpired\u001b[0m\u0007"})")}),
       "", "", "", 3,
       "\n" + test_support::red("Licence \x1b[1mexpired\x1b[0m\x07") + "\n",
       "refused: Licence expired\\x07"},
      {"unreadable answer", test_support::info_scenario({answer(200, "not json")}), "",
       "", "", 5, "\n" + test_support::unknown_answer_line + "\n",
       "unreadable: the service's answer was no record: Something Went Wrong"},
      {"no usable answer", test_support::info_scenario({answer(404, "")}), "", "", "", 4,
       "\n\n", "no answer"},
      {"no service at all", Json(), "", "", "", 4, "\n\n", "no answer"},
      {"download failed, no client", no_download, "", "", "", 6,
       "\n" + test_support::unverified_line("download failed: HTTP 404"),
       "unverified: The client executable could not be verified (download failed: HTTP 404)"},
      {"download failed, the earlier client run", no_download,
       place_demo_client, "", "", 8, installed, "stale: the download failed"},
      {"download failed, the earlier client is even the expected one",
       no_download, place_demo_client, "", demo_digest, 8, installed,
       "stale: the download failed"},
      {"another run holds its turn", accepted, hold_the_lock,
       SHORT_WAIT_INSTALLER, "", 7,
       "\n" + test_support::red("Another installation is in progress; try again later."),
       "busy: Another installation"},
      {"client left without its x bits", accepted, "",
       installer_without_bash(), "", 9, "*", "unrun: no executable client"},
      {"installer cannot be started", Json(), "", "/nonexistent/installer", "",
       1, "", "ended with status 127"},
  };
  for (const Case& c : cases) {
    SandboxOptions options;
    options.scenario = c.scenario;
    options.setup = c.setup;
    options.command = {run_installer, c.installer.empty()
                                          ? test_support::installer_under_test()
                                          : c.installer};
    if (!c.expected_digest.empty())
      options.command.push_back(c.expected_digest);
    const SandboxRun run = run_in_sandbox(options);
    EXPECT_EQ(run.exit_status, c.status) << c.name;
    if (c.output != "*") {
      EXPECT_EQ(run.stdout_bytes, c.output) << c.name;
    }
    if (c.status == 0) {
      EXPECT_EQ(run.stderr_bytes, "") << c.name;
    } else {
      const std::string complaint = last_line(run.stderr_bytes);
      EXPECT_EQ(complaint.rfind("run-installer: ", 0), 0u) << c.name;
      EXPECT_NE(complaint.find(c.complaint), std::string::npos)
          << c.name << ": " << run.stderr_bytes;
      EXPECT_EQ(complaint.find('\x1b'), std::string::npos) << c.name;
    }
  }
}

// /usr/local/sbin as the recipes leave it: on a tmpfs of the sandbox's own
// (its file system is read-only there), holding `installer` and
// `run-installer`, the tallowick ones or other programs of those names.
std::string recipes_sbin(bool ours) {
  const std::string installer =
      ours ? test_support::installer_under_test() : "/usr/bin/true";
  const std::string script = ours ? run_installer : "/usr/bin/env";
  return "mount -t tmpfs -o size=256m tmpfs /usr/local/sbin && "
         "cp '" + installer + "' /usr/local/sbin/installer && "
         "cp '" + script + "' /usr/local/sbin/run-installer";
}

TEST(UninstallClient, RemovesWhatRunsAndRecipesLeftAloneAndFindsNothingAgain) {
  struct Row {
    bool ours;  // the tallowick installer and run-installer in sbin
    std::string removed;
    std::string left;
  };
  const Row rows[] = {
      {true,
       "/run/tallowick\n"
       "/usr/bin/.tallowickvrl.part-0123456789abcdef\n"
       "/usr/bin/acmevrl\n"
       "/usr/bin/oldvrl\n"
       "/usr/bin/tallowickvrl\n"
       "/usr/local/sbin/installer\n"
       "/usr/local/sbin/run-installer\n",
       "keepvrl\nothervrl\n"},
      {false,
       "/run/tallowick\n"
       "/usr/bin/.tallowickvrl.part-0123456789abcdef\n"
       "/usr/bin/acmevrl\n"
       "/usr/bin/oldvrl\n"
       "/usr/bin/tallowickvrl\n",
       "keepvrl\nothervrl\ninstaller\nrun-installer\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ours ? "the recipes' sbin" : "other programs in sbin");
    SandboxOptions options;
    options.scenario = accepting_service(test_support::serve_file(demo_client));
    // An alias of an earlier run, and entries that are not the installer's:
    // a link elsewhere and a plain program.
    options.setup =
        "ln -s /usr/bin/tallowickvrl /usr/bin/oldvrl && "
        "ln -s /usr/bin/true /usr/bin/othervrl && "
        "cp /usr/bin/true /usr/bin/keepvrl && " + recipes_sbin(row.ours);
    // A part file as a run killed after this one would leave it (a run
    // removes those it finds before its own download).
    options.inspect =
        "echo partial > /usr/bin/.tallowickvrl.part-0123456789abcdef; "
        "for time in first second; do removed=$('" + uninstall_client +
        "'); echo \"$time: status $?\"; [ -z \"$removed\" ] || echo "
        "\"$removed\" | sort; done; "
        "ls -A /usr/bin | grep -e vrl -e tallowick; ls -A /usr/local/sbin; "
        "ls -d /run/tallowick 2>/dev/null; true";
    const SandboxRun run = run_in_sandbox(options);
    ASSERT_EQ(run.exit_status, 0);
    ASSERT_EQ(run.stdout_bytes, "\n" + test_support::demo_output);
    EXPECT_EQ(run.inspect_output,
              "first: status 0\n" + row.removed + "second: status 0\n" + row.left);
  }
}

// The page's uninstall by hand: its sh block under "### Uninstalling", run
// twice after a run with the recipes' sbin in place.
TEST(UninstallByHand, RemovesWhatRunsAndRecipesLeftAndRunsAgain) {
  std::string block;
  for (const doc_page::FencedBlock& b :
       doc_page::fenced_blocks(std::string(DOCS_DIR) + "/administration.md"))
    if (b.heading == "### Uninstalling" && b.language == "sh") block = b.text;
  ASSERT_NE(block, "");
  const std::string dir = test_support::fresh_test_dir("uninstall-by-hand");
  std::ofstream(dir + "/by-hand.sh") << block;
  SandboxOptions options;
  options.scenario = accepting_service(test_support::serve_file(demo_client));
  options.setup = recipes_sbin(true);
  options.inspect =
      "for time in first second; do bash -e '" + dir +
      "/by-hand.sh' 2>&1; echo \"$time: status $?\"; done; "
      "ls -A /usr/bin | grep -e vrl -e tallowick; ls -A /usr/local/sbin; "
      "ls -d /run/tallowick 2>/dev/null; true";
  const SandboxRun run = run_in_sandbox(options);
  ASSERT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.inspect_output,
            "/usr/bin/acmevrl\nfirst: status 0\nsecond: status 0\n");
}

}  // namespace
