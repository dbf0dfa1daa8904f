// The Ansible play of docs/administration.md, as written there, run twice
// with Debian's ansible-playbook against several hosts at once: each host a
// sandbox of its own (its own /usr/bin, /run and local service), reached
// with the community.docker.nsenter connection. Checked in Ansible's own
// terms: a new client is changed, the same client again ok, every other
// outcome failed with run-installer's line as its msg, and only no answer
// is tried again, the play's retries + 1 runs.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/docs/doc_page.h"
#include "tests/support/installer_scenario.h"
#include "tests/support/sandbox_run.h"

namespace {

using test_support::answer;
using test_support::Json;

const std::string page = std::string(DOCS_DIR) + "/administration.md";
constexpr int kRetryDelaySeconds = 2;
// Where the play puts the installer on each host: the sandbox's own /run,
// since the rest of its file system is read-only.
const std::string host_dir = "/run/ansible/sbin";

// The page's play: its yaml block under "### Ansible"; "" when none.
std::string play_text() {
  for (const doc_page::FencedBlock& block : doc_page::fenced_blocks(page))
    if (block.heading == "### Ansible" && block.language == "yaml")
      return block.text;
  return "";
}

// A directory holding the page's play, files/installer (the installer
// under test) and files/run-installer beside it, and an empty ansible.cfg
// so that no configuration of the machine's counts.
std::string play_dir() {
  const std::string dir = test_support::fresh_test_dir("ansible-play");
  std::filesystem::create_directories(dir + "/files");
  std::ofstream(dir + "/install-tallowick.yml") << play_text();
  std::ofstream(dir + "/ansible.cfg") << "";
  std::filesystem::copy_file(std::string(EXAMPLES_DIR) + "/run-installer",
                             dir + "/files/run-installer");
  std::filesystem::copy_file(test_support::installer_under_test(),
                             dir + "/files/installer");
  return dir;
}

Json accepting_service(Json download) {
  return test_support::scenario(Json::array(
      {test_support::info_route(
           {answer(200, R"({"Status":"success","Reseller_cmd":"acme"})")}),
       test_support::download_route({std::move(download)})}));
}

// A service that takes every info request and drops it unanswered.
Json silent_service() {
  return test_support::info_scenario({Json{{"drop", "before_headers"}}});
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// The host pid of the process whose argv is exactly /bin/sh -c ... TOKEN,
// waited for up to 30 seconds; 0 when none shows.
int pid_of_waiter(const std::string& token) {
  for (int tries = 0; tries < 300; ++tries) {
    // Processes come and go while /proc is read: no step of the walk may
    // throw, or the fleet's threads would be left running.
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end;
         !error && it != end; it.increment(error)) {
      const std::filesystem::directory_entry& entry = *it;
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const std::string cmdline = read_file(entry.path() / "cmdline");
      if (cmdline.rfind(std::string("/bin/sh\0-c\0", 11), 0) == 0 &&
          cmdline.size() > token.size() + 1 &&
          cmdline.compare(cmdline.size() - token.size() - 1, token.size(),
                          token) == 0)
        return std::stoi(name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

struct Host {
  std::string name;
  Json scenario;
  std::string setup;
};

// The hosts, each a sandbox that waits until the test is done with it.
class Fleet {
 public:
  Fleet(const std::string& dir, const std::vector<Host>& hosts) : dir_(dir) {
    try {
      start(hosts);
    } catch (...) {
      finish();  // no thread may outlive the fleet, whatever went wrong
      throw;
    }
  }
  ~Fleet() { finish(); }

  // Lets every host's sandbox end, and waits for them.
  void finish() {
    for (const std::string& token : tokens_) std::ofstream(token) << "";
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  int pid(const std::string& name) { return pids_[name]; }
  // Valid after finish(), in the order of the hosts.
  const test_support::SandboxRun& run(std::size_t i) const {
    return runs_[i];
  }

  // An inventory naming each host, reached through its sandbox's namespaces.
  std::string inventory() const {
    std::string text;
    for (const auto& [name, pid] : pids_)
      text += name + " ansible_nsenter_pid=" + std::to_string(pid) + "\n";
    return text +
           "[all:vars]\n"
           "ansible_connection=community.docker.nsenter\n"
           "ansible_python_interpreter=/run/ansible/python3\n";
  }

 private:
  // Starts each host's sandbox on a thread of its own and finds its pid.
  void start(const std::vector<Host>& hosts) {
    runs_.reserve(hosts.size());  // each thread holds its element
    for (const Host& host : hosts) {
      const std::string token = dir_ + "/done-" + host.name;
      tokens_.push_back(token);
      runs_.emplace_back();
      test_support::SandboxOptions options;
      options.scenario = host.scenario;
      // Ansible's files on the host (its modules' scratch files under
      // TMPDIR among them), and the installer the play copies there: a
      // tmpfs of the sandbox's own, gone with it, as the rest is read-only.
      options.setup =
          "mkdir -p /run/ansible && "
          "mount -t tmpfs -o size=256m tmpfs /run/ansible && "
          "mkdir /run/ansible/tmp /run/ansible/sbin && "
          "printf '#!/bin/sh\\nTMPDIR=/run/ansible/tmp exec /usr/bin/python3 "
          "\"$@\"\\n' >/run/ansible/python3 && "
          "chmod 755 /run/ansible/python3" +
          (host.setup.empty() ? "" : " && " + host.setup);
      options.command = {"/bin/sh", "-c",
                         "i=0; while [ ! -e \"$0\" ] && [ $i -lt 3000 ]; do "
                         "sleep 0.1; i=$((i+1)); done",
                         token};
      threads_.emplace_back(
          [options, run = &runs_.back()] { *run = run_in_sandbox(options); });
      pids_[host.name] = pid_of_waiter(token);
    }
  }

  std::string dir_;
  std::vector<std::string> tokens_;
  std::vector<test_support::SandboxRun> runs_;
  std::vector<std::thread> threads_;
  std::map<std::string, int> pids_;
};

struct PlayRun {
  Json report;  // the json callback's
  double seconds;
  std::string stderr_text;
};

PlayRun run_play(const std::string& dir, int number) {
  const std::string err = dir + "/ansible-" + std::to_string(number) + ".stderr";
  const std::string command =
      "cd '" + dir + "' && HOME='" + dir + "' ANSIBLE_CONFIG='" + dir +
      "/ansible.cfg' ANSIBLE_LOCAL_TEMP='" + dir +
      "/ansible-local' ANSIBLE_REMOTE_TEMP=/run/ansible/tmp "
      "ANSIBLE_STDOUT_CALLBACK=json ansible-playbook -i hosts "
      "install-tallowick.yml -e tallowick_dir=" + host_dir +
      " -e tallowick_retry_delay=" + std::to_string(kRetryDelaySeconds) +
      " 2>'" + err + "'";
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    pclose(pipe);
  }
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  return {Json::parse(out, nullptr, false), took.count(), read_file(err)};
}

// The result of the task named `task` for `host`; null when it did not run
// there.
Json task_result(const Json& report, const std::string& task,
                 const std::string& host) {
  for (const Json& t : report["plays"][0]["tasks"])
    if (t["task"].value("name", "") == task && t["hosts"].contains(host))
      return t["hosts"][host];
  return nullptr;
}

TEST(AnsiblePlay, ChangedThenOkFailedWithTheReasonAndRetriedOnlyWhenSilent) {
  ASSERT_NE(play_text(), "");
  const std::string dir = play_dir();
  const std::string info_target = test_support::info_target();

  // What one run makes of the silent service, to count the play's runs by.
  test_support::SandboxOptions once;
  once.scenario = silent_service();
  const test_support::SandboxRun single = run_in_sandbox(once);
  ASSERT_EQ(single.stdout_bytes, "\n\n");
  const std::size_t requests_a_run = single.requests(info_target).size();
  ASSERT_GT(requests_a_run, 0u);

  const std::string demo_client = test_support::client_file("demo-client");
  const std::vector<Host> hosts = {
      {"accepted", accepting_service(test_support::serve_file(demo_client)),
       ""},
      // The service's text with escape codes of its own in it.
      {"refused",
       test_support::info_scenario({answer(
           403,
           "{\"Status\":\"error\",\"Msg\":\"Licence \\u001b[1mexpired\\u001b[0m\"}")}),
       ""},
      {"silent", silent_service(), ""},
      {"stale", accepting_service(answer(404, "gone")),
       "cp '" + demo_client +
           "' /usr/bin/tallowickvrl && chmod 755 /usr/bin/tallowickvrl"},
  };
  Fleet fleet(dir, hosts);
  for (const Host& host : hosts) ASSERT_NE(fleet.pid(host.name), 0) << host.name;
  std::ofstream(dir + "/hosts") << fleet.inventory();

  const std::string run_task = "Run the installer";
  const std::string fail_task = "Fail with run-installer's reason";
  const std::string tell_task = "Tell a new client from the same one";
  for (int number = 1; number <= 2; ++number) {
    SCOPED_TRACE("play run " + std::to_string(number));
    const PlayRun play = run_play(dir, number);
    ASSERT_FALSE(play.report.is_discarded()) << play.stderr_text;
    const Json& stats = play.report["stats"];

    // A new client the first time, the same one again the second.
    const Json accepted = task_result(play.report, tell_task, "accepted");
    ASSERT_FALSE(accepted.is_null()) << play.report.dump();
    EXPECT_EQ(accepted.value("changed", false), number == 1);
    EXPECT_EQ(task_result(play.report, run_task, "accepted").value("rc", -1), 0);
    EXPECT_EQ(stats["accepted"].value("failures", -1), 0);
    EXPECT_EQ(stats["accepted"].value("changed", -1), number == 1 ? 2 : 0);

    const std::map<std::string, std::string> reasons = {
        {"refused", "run-installer: refused: Licence expired"},
        {"silent",
         "run-installer: no answer: the service gave no usable answer; "
         "nothing was installed"},
        {"stale",
         "run-installer: stale: the download failed; the earlier client at "
         "/usr/bin/tallowickvrl was run, nothing new was installed"},
    };
    for (const auto& [host, reason] : reasons) {
      SCOPED_TRACE(host);
      const Json failed = task_result(play.report, fail_task, host);
      ASSERT_FALSE(failed.is_null()) << play.report.dump();
      EXPECT_TRUE(failed.value("failed", false));
      EXPECT_EQ(failed.value("msg", ""), reason);
      EXPECT_TRUE(task_result(play.report, tell_task, host).is_null());
      EXPECT_EQ(stats[host].value("failures", -1), 1);
      // The copy of the installer and run-installer, the first time.
      EXPECT_EQ(stats[host].value("changed", -1), number == 1 ? 1 : 0);
    }
    // Only the silent host is tried again; ansible-core 2.14 reports
    // `retries` as its attempts after retries + 1 runs.
    EXPECT_EQ(task_result(play.report, run_task, "refused").value("attempts", 0), 1);
    EXPECT_EQ(task_result(play.report, run_task, "stale").value("attempts", 0), 1);
    EXPECT_EQ(task_result(play.report, run_task, "silent").value("attempts", 0), 2);
    // The two waits between its three runs.
    EXPECT_GE(play.seconds, 2.0 * kRetryDelaySeconds);
  }

  fleet.finish();
  // Three runs a play against the silent host, two plays.
  EXPECT_EQ(fleet.run(2).requests(info_target).size(), 6 * requests_a_run);
}

}  // namespace
