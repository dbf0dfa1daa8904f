// The real installer in the sandbox, as seen from the client path: a run cut
// short by a signal leaves nothing new in /usr/bin, the download never fills
// the disk, anything but a regular file at the client path is refused at
// once, so is a client that someone but root could change before it runs,
// and the "could not be verified" line says why.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/installer_run.h"

namespace {

using test_support::answer;
using test_support::client_content;
using test_support::client_path;
using test_support::content_of;
using test_support::demo_output;
using test_support::download_target;
using test_support::Json;
using test_support::place_client;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::serve_client;
using test_support::unverified_line;
using Clock = std::chrono::steady_clock;

// Shell for --inspect: every entry that the run left in the overlay's upper
// layer (all that changed under /usr/bin), then what stands at the client
// path.
const std::string list_changes =
    "upper=$SANDBOX_STATE/usr-bin-upper\n"
    "[ -d \"$upper\" ] || upper=$SANDBOX_STATE/usr-bin-tmpfs/usr-bin-upper\n"
    "echo \"entries $(ls -A \"$upper\" | tr '\\n' ' ')\"\n" +
    test_support::describe_paths({client_path});

// After the run /usr/bin changed in the client alone, which holds the client
// `earlier` of tests/clients ("" for none), and no part file is left.
void expect_changes(const SandboxRun& run, const std::string& earlier) {
  auto paths = run.inspected_by_key();
  EXPECT_EQ(paths["entries"], earlier.empty() ? "" : "tallowickvrl ");
  EXPECT_EQ(content_of(paths[client_path]), client_content(earlier));
  EXPECT_EQ(paths["temporary-files"], "0");
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// A signal during a download that stalls half-way: whatever the signal, the
// new content had no name, so /usr/bin holds the earlier client (or nothing)
// and no part file; the next run installs.

struct Interruption {
  const char* signal;
  int status;  // 128 + the signal's number
};

class InterruptedDownload : public testing::TestWithParam<Interruption> {};

TEST_P(InterruptedDownload, LeavesNothingButTheEarlierClient) {
  const std::string installer = test_support::installer_under_test();
  // Mid-download once the installer holds the client's new file open: an
  // unnamed file in /usr/bin, or a part file where those are refused. A
  // job in the background of a shell starts with SIGINT ignored; this one
  // gets the default, as a command in the foreground of a terminal has.
  const std::string script =
      "env --default-signal=INT " + installer +
      " >/dev/null & pid=$!\n"
      "tries=0\n"
      "until ls -l /proc/$pid/fd 2>/dev/null |"
      " grep -q -e ' /usr/bin/#' -e '/usr/bin/\\.tallowickvrl\\.part-'; do\n"
      "  tries=$((tries + 1)); [ $tries -le 400 ] || break; sleep 0.05\n"
      "done\n"
      "[ $tries -le 400 ] && echo 'mid-download: yes'\n"
      "sleep 0.5\n"
      "kill -" +
      std::string(GetParam().signal) +
      " $pid; wait $pid; echo \"ended: $?\"\n"
      "echo \"entries:$(ls -A /usr/bin | grep -c '^\\.tallowickvrl')\"\n"
      "echo ---\n" +
      installer + "\n";
  const Json stalled_large_body = {{"body_size", 50 * 1024 * 1024},
                                   {"hang", "mid_body"}};
  for (const std::string earlier : {"", "demo-client"}) {
    SCOPED_TRACE(earlier.empty() ? "no earlier client" : earlier);
    SandboxOptions options;
    options.scenario = test_support::install_scenario(
        "", {stalled_large_body, serve_client("report-client")});
    options.setup = place_client(earlier);
    options.command = {"/bin/sh", "-c", script};
    options.inspect = list_changes;
    SandboxRun run = run_in_sandbox(options);
    const std::string after_signal =
        "mid-download: yes\nended: " + std::to_string(GetParam().status) +
        "\nentries:0\n---\n";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes.substr(0, after_signal.size()), after_signal);
    EXPECT_NE(run.stdout_bytes.find("args=try-install\n", after_signal.size()),
              std::string::npos)
        << "the next run did not install the client";
    expect_changes(run, "report-client");
    EXPECT_EQ(run.requests(download_target()).size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedDownload,
                         testing::Values(Interruption{"INT", 130},
                                         Interruption{"TERM", 143},
                                         Interruption{"HUP", 129},
                                         Interruption{"KILL", 137}),
                         [](const testing::TestParamInfo<Interruption>& info) {
                           return std::string(info.param.signal);
                         });

// A download that breaks off after the first MiB: the network child that
// received it is gone before the earlier client runs, so that no process of
// the installer's but the one that waits for it is left while it runs.
TEST(BrokenDownload, LeavesNoHelperChildWhileTheEarlierClientRuns) {
  const Json broken_large_body = {{"body_size", 4 * 1024 * 1024},
                                  {"drop", "mid_body"}};
  SandboxOptions options;
  options.scenario = test_support::install_scenario("", {broken_large_body});
  options.setup = place_client("helpers-client");
  SandboxRun run = test_support::run_installer(options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "\nothers:\n");
  EXPECT_EQ(run.requests(download_target()).size(), 1u);
}

// ---------------------------------------------------------------------------
// The disk: a body larger than the free space of a small upper layer ends as
// a failed download before the space runs out, and the earlier client stays.

TEST(DownloadSpace, ABodyLargerThanTheFreeSpaceNeverFillsTheDisk) {
  // The installer runs while the shell notes the least free space that an
  // unprivileged user could still use (blocks of 4 KiB on the tmpfs).
  const std::string script =
      test_support::installer_under_test() +
      " & pid=$!\n"
      "least=\n"
      "while kill -0 $pid 2>/dev/null; do\n"
      "  free=$(stat -f -c %a /usr/bin)\n"
      "  if [ -z \"$least\" ] || [ \"$free\" -lt \"$least\" ]; then "
      "least=$free; fi\n"
      "done\n"
      "wait $pid\n"
      "[ \"$least\" -gt 0 ] && echo 'never full: yes'\n";
  for (const std::string earlier : {"", "demo-client"}) {
    SCOPED_TRACE(earlier.empty() ? "no earlier client" : earlier);
    SandboxOptions options;
    // The whole body is sent at once; the installer reads it as fast as it
    // can write.
    options.scenario =
        test_support::install_scenario("", {{{"body_size", 64 * 1024 * 1024}}});
    options.upper_size = "8m";
    options.setup = place_client(earlier);
    options.command = {"/bin/sh", "-c", script};
    options.inspect = list_changes;
    SandboxRun run = run_in_sandbox(options);
    const std::string output =
        earlier.empty()
            ? "\n" + unverified_line(
                         "download failed: not enough free space in /usr/bin")
            : "\n" + demo_output;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes, output + "never full: yes\n");
    expect_changes(run, earlier);
    std::vector<Json> answers;
    for (const Json& event : run.log) {
      if (event["event"] == "answer" && event["target"] == download_target())
        answers.push_back(event);
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_LT(answers[0]["body_sent"].get<long>(), 32L * 1024 * 1024)
        << "the installer read on after it stopped writing";
  }
}

// ---------------------------------------------------------------------------
// Anything but a regular file at the client path, with a download that
// fails: refused at once, with the download's reason, and left as it is.

TEST(ClientPath, AnythingButARegularFileIsRefusedAtOnce) {
  struct Case {
    const char* what;
    std::string setup;
    std::string kind;  // what `stat -c %F` says afterwards
  };
  const Case cases[] = {
      {"a FIFO", "mkfifo /usr/bin/tallowickvrl", "fifo"},
      {"a link to /dev/zero", "ln -s /dev/zero /usr/bin/tallowickvrl",
       "character special file"},
      {"a directory", "mkdir /usr/bin/tallowickvrl", "directory"},
      {"a socket",
       "/usr/bin/python3 -c 'import socket; "
       "socket.socket(socket.AF_UNIX).bind(\"/usr/bin/tallowickvrl\")'",
       "socket"},
      // Followed link by link, the loop ends with ELOOP at the walk's limit.
      {"a loop of links",
       "ln -s loop /usr/bin/tallowickvrl && ln -s tallowickvrl /usr/bin/loop",
       "symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxOptions options;
    options.scenario =
        test_support::install_scenario("", {answer(404, "gone")});
    options.setup = c.setup;
    // A run that does not end at once is cut off, to fail here.
    options.command = {"timeout", "10", test_support::installer_under_test()};
    options.inspect =
        "stat -L -c %F /usr/bin/tallowickvrl 2>/dev/null ||"
        " stat -c %F /usr/bin/tallowickvrl";
    const Clock::time_point start = Clock::now();
    SandboxRun run = run_in_sandbox(options);
    EXPECT_LT(seconds_since(start), 15.0);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes, "\n" + unverified_line(test_support::http_404));
    EXPECT_EQ(run.inspect_output, c.kind + "\n");
  }
}

// ---------------------------------------------------------------------------
// An earlier client runs only where no one but root could have changed it
// between the check and the run: a file of root's that neither group nor
// others may write, in directories of root's closed to others, and through
// links that lead only through such directories. Anything else is refused
// with the download's reason and the entry at fault, and nothing runs; the
// file a download has just placed goes by the same rule.

TEST(ClientPath, RunsOnlyWhatRootAloneCouldHaveChanged) {
  struct Case {
    const char* what;
    std::string setup;
    std::string output;
    Json download = answer(404, "gone");
  };
  const std::string client = test_support::client_file("demo-client");
  const std::string earlier = place_client("demo-client");
  // The demo client in DIR, made by MAKE_DIR, with the client path a link
  // to it.
  const auto linked_from = [&client](const std::string& dir,
                                     const std::string& make_dir) {
    return make_dir + " && cp '" + client + "' " + dir +
           "/tallowickvrl && ln -s " + dir + "/tallowickvrl " + client_path +
           "\n";
  };
  const auto refused = [](const std::string& why) {
    return "\n" + unverified_line(test_support::http_404 + "; " + why);
  };
  const std::string open_usr_bin =
      "directory /usr/bin on its way is writable by group or others";
  const Case cases[] = {
      {"root's file, mode 0755", earlier + "chmod 755 " + client_path,
       "\n" + demo_output},
      {"a link into a directory of root's alone",
       linked_from("/run/client-dir", "mkdir -m 755 /run/client-dir"),
       "\n" + demo_output},
      {"a link into a directory an unprivileged user owns",
       linked_from("/run/user-bin",
                   "mkdir -m 755 /run/user-bin && chown 65534:65534 "
                   "/run/user-bin"),
       refused("directory /run/user-bin on its way is not owned by root")},
      {"mode 0757", earlier + "chmod 757 " + client_path,
       refused(client_path + " is writable by group or others")},
      {"mode 0775", earlier + "chmod 775 " + client_path,
       refused(client_path + " is writable by group or others")},
      {"a file of another user's", earlier + "chown 65534:65534 " + client_path,
       refused(client_path + " is not owned by root")},
      {"a group-writable /usr/bin", earlier + "chmod 775 /usr/bin",
       refused(open_usr_bin)},
      {"the download's own file in a group-writable /usr/bin",
       "chmod 775 /usr/bin", "\n" + unverified_line(open_usr_bin),
       serve_client("demo-client")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxOptions options;
    options.scenario = test_support::install_scenario("", {c.download});
    options.setup = c.setup;
    SandboxRun run = test_support::run_installer(options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes, c.output);
    EXPECT_EQ(run.stderr_bytes, "");
  }
}

// ---------------------------------------------------------------------------
// The reason in the red line, byte for byte, for the causes an administrator
// meets (the refused signatures have their own table in the signing tests).

TEST(UnverifiedReason, OneLineSaysWhy) {
  const std::string tampered = "#!/bin/sh\necho tampered\n";
  struct Case {
    const char* what;
    Json download;
    std::string setup;
    bool read_only = false;
    std::vector<std::string> command = {};
    std::string reason;
  };
  const std::string nobody =
      "setpriv --reuid=65534 --regid=65534 --clear-groups";
  const Case cases[] = {
      {"not found", answer(404, "gone"), "", false, {}, test_support::http_404},
      {"server error",
       answer(503, "busy"),
       "",
       false,
       {},
       "download failed: HTTP 503"},
      {"no answer",
       Json{{"drop", "mid_headers"}},
       "",
       false,
       {},
       "download failed: no answer"},
      {"a transfer coding but chunked",
       Json{{"body", "#!/bin/sh\n"}, {"transfer_encoding", "gzip, chunked"}},
       "",
       false,
       {},
       "download failed: refused transfer coding"},
      {"broken off",
       Json{{"body_file", test_support::client_file("demo-client")},
            {"drop", "mid_body"}},
       "",
       false,
       {},
       "download failed: the connection broke off"},
      {"tampered",
       answer(200, tampered),
       "",
       false,
       {},
       test_support::not_a_trusted_build},
      {"read-only /usr/bin",
       serve_client("demo-client"),
       "",
       true,
       {},
       "cannot write /usr/bin: Read-only file system"},
      {"not root",
       serve_client("demo-client"),
       "",
       false,
       {"/bin/sh", "-c", nobody + " " + test_support::installer_under_test()},
       "cannot write /usr/bin: Permission denied"},
      {"a directory in the way",
       serve_client("demo-client"),
       "mkdir /usr/bin/tallowickvrl && touch /usr/bin/tallowickvrl/x",
       false,
       {},
       "cannot replace /usr/bin/tallowickvrl: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxOptions options;
    options.scenario = test_support::install_scenario("", {c.download});
    options.setup = c.setup;
    options.read_only_usr_bin = c.read_only;
    options.command = c.command;
    SandboxRun run = run_in_sandbox(options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes, "\n" + unverified_line(c.reason));
    EXPECT_EQ(run.stderr_bytes, "");
  }
}

}  // namespace
