// The Ansible play of docs/administration.md, as written there, run with
// Debian's ansible-playbook on the local connection inside the sandbox,
// around run-installer and the real installer against the local service:
// a new client is a change, each other outcome fails the task with
// run-installer's line, and only no answer or a busy turn is tried again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/docs/doc_page.h"
#include "tests/support/installer_scenario.h"
#include "tests/support/sandbox_run.h"

namespace {

using test_support::answer;
using test_support::Json;

const std::string page = std::string(DOCS_DIR) + "/administration.md";

// The page's play: its yaml block under "### Ansible"; "" when none.
std::string play_text() {
  for (const doc_page::FencedBlock& block : doc_page::fenced_blocks(page))
    if (block.heading == "### Ansible" && block.language == "yaml")
      return block.text;
  return "";
}

// A directory holding the page's play and files/run-installer beside it.
std::string play_dir() {
  const std::string dir = test_support::fresh_test_dir("ansible-play");
  std::filesystem::create_directories(dir + "/files");
  std::ofstream(dir + "/install-tallowick.yml") << play_text();
  std::filesystem::copy_file(std::string(EXAMPLES_DIR) + "/run-installer",
                             dir + "/files/run-installer");
  return dir;
}

Json accepting_service(Json download) {
  return test_support::scenario(Json::array(
      {test_support::info_route(
           {answer(200, R"({"Status":"success","Reseller_cmd":"acme"})")}),
       test_support::download_route({std::move(download)})}));
}

struct Case {
  const char* name;
  Json scenario;
  std::string setup;
  int rc;                 // run-installer's, as the task registered it
  bool retried;           // the task ran more than once
  std::string complaint;  // part of the task's stderr; "": none
};

TEST(AnsiblePlay, FailsEachOutcomeButANewClientAndRetriesOnlyTheTransient) {
  const std::string play = play_dir();
  ASSERT_NE(play_text(), "");
  const std::string demo_client = test_support::client_file("demo-client");
  const std::string earlier_client =
      "cp '" + demo_client + "' /usr/bin/tallowickvrl";
  const Case cases[] = {
      {"installed", accepting_service(test_support::serve_file(demo_client)),
       "", 0, false, ""},
      {"refused",
       test_support::info_scenario(
           {answer(403, R"({"Status":"error","Msg":"Licence expired"})")}),
       "", 3, false, "run-installer: refused: Licence expired"},
      {"no answer, tried again", Json(), "", 4, true,
       "run-installer: no answer"},
      {"stale", accepting_service(answer(404, "gone")), earlier_client, 8,
       false, "run-installer: stale: the download failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::SandboxOptions options;
    options.scenario = c.scenario;
    options.setup = c.setup;
    // ansible-playbook's workers need a writable /dev/shm: a tmpfs of the
    // sandbox's own, gone with it.
    options.command = {
        "/bin/bash", "-c",
        "mount -t tmpfs -o size=16m tmpfs /dev/shm && "
        "cd \"$0\" && HOME=$TMPDIR ANSIBLE_LOCAL_TEMP=$TMPDIR/ansible-local "
        "ANSIBLE_REMOTE_TEMP=$TMPDIR/ansible-remote "
        "ANSIBLE_STDOUT_CALLBACK=json exec ansible-playbook -i localhost, "
        "-c local install-tallowick.yml -e tallowick_installer=\"$1\" "
        "-e tallowick_retry_delay=0",
        play, test_support::installer_under_test()};
    const test_support::SandboxRun run = test_support::run_in_sandbox(options);
    const Json report = Json::parse(run.stdout_bytes, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.stdout_bytes << run.stderr_bytes;
    const Json& task = report["plays"][0]["tasks"][0]["hosts"]["localhost"];
    EXPECT_EQ(task.value("rc", -1), c.rc);
    EXPECT_EQ(task.value("attempts", 1) > 1, c.retried);
    EXPECT_EQ(task.value("changed", false), c.rc == 0);
    EXPECT_EQ(task.value("failed", false), c.rc != 0);
    EXPECT_EQ(run.exit_status, c.rc == 0 ? 0 : 2);
    const std::string stderr_text = task.value("stderr", "");
    if (c.complaint.empty())
      EXPECT_EQ(stderr_text, "");
    else
      EXPECT_NE(stderr_text.find(c.complaint), std::string::npos)
          << stderr_text;
    if (c.rc == 0) {
      EXPECT_NE(task.value("stdout", "").find(test_support::demo_output),
                std::string::npos);
    }
  }
}

}  // namespace
