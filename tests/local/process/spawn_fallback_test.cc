// Starting children where posix_spawn cannot do its work: a seccomp filter
// refuses clone3 with EPERM, as the profiles of container runtimes from
// before 2021 do, and in a second variant close_range is missing too (ENOSYS,
// as on Linux before 5.9); in a third, every call newer than Linux 4.18 is
// missing and /proc is not mounted (a chroot, some containers), so that
// glibc's posix_spawn has no way to close descriptors. Each check runs in a
// forked copy of the test process, since the filter stays for good; the copy
// returns a text report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local/process/kernel_signal_action.h"
#include "local/process/process.h"
#include "local/process/spawn_path.h"
#include "tests/local/process/byte_pattern.h"
#include "tests/local/process/forked_run.h"
#include "tests/local/process/process_test_support.h"
#include "tests/local/process/refused_system_calls.h"
#include "tests/local/process/unstartable_programs.h"

extern char** environ;

namespace {

using local::ExecOutcome;
using local::real_execute;
using Kind = local::ExecOutcome::Kind;

const std::string probe = CHILD_PROBE_PATH;

struct Refusal {
  const char* name;
  std::vector<tests::RefusedSystemCall> calls;
  long refused_from;  // Every call from this number up fails with ENOSYS.
  bool no_proc;       // /proc unmounted in the copy's own mount namespace.
  // What posix_spawn with the file actions we need (descriptors from 3 on
  // closed) gives under the filter, and what close_range gives.
  const char* posix_spawn_result;
  const char* close_range_result;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

std::string error_name(int error) {
  const char* name = ::strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

std::string describe(const ExecOutcome& outcome) {
  return ::testing::PrintToString(outcome);
}

// What real_execute reports for `program`, and what it relayed.
struct Relayed {
  ExecOutcome outcome;
  std::string bytes;
};

Relayed run_relayed(const std::string& program,
                    const std::vector<std::string>& arguments) {
  tests::CapturedFd output(STDOUT_FILENO);
  ExecOutcome outcome = real_execute(program, arguments);
  return {outcome, output.finish()};
}

// child_probe's descriptor report, each descriptor with what it is; a pipe
// shows as "pipe", or as "pipe of 1" when it is the one descriptor 1 is.
std::string describe_descriptors(const std::string& report) {
  std::map<int, std::string> targets = tests::parse_descriptor_report(report);
  std::string description;
  for (const auto& [fd, target] : targets) {
    std::string what = target;
    if (target.starts_with("pipe:"))
      what = fd != 1 && target == targets[1] ? "pipe of 1" : "pipe";
    description += std::to_string(fd) + ":" + what + " ";
  }
  return description;
}

// In a mount namespace of this process's own, /proc is taken away.
int unmount_proc() {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::umount2("/proc", MNT_DETACH) != 0)
    return errno;
  return ::access("/proc/self/fd", F_OK) == 0 ? EEXIST : 0;
}

class SpawnFallback : public tests::ChildProcessTest,
                      public ::testing::WithParamInterface<Refusal> {
 protected:
  // Runs `body` in a forked copy of this process under the filter.
  std::optional<std::string> under_filter(
      const std::function<std::string()>& body) {
    const Refusal& refusal = GetParam();
    return tests::run_forked(
        [&] {
          if (refusal.no_proc)
            if (int error = unmount_proc())
              return "/proc still there: " + error_name(error);
          if (int error = tests::refuse_system_calls(refusal.calls,
                                                     refusal.refused_from))
            return "no filter: " + error_name(error);
          return body();
        },
        std::chrono::seconds(30));
  }
};

// The ground the other tests stand on: under the filter posix_spawn with
// the file actions we need starts nothing, close_range answers as the
// variant says, and the probe of the kernel settles on fork and execve.
TEST_P(SpawnFallback, FilterStopsPosixSpawnAndTheProbeSeesIt) {
  std::optional<std::string> report = under_filter([] {
    char* argv[] = {const_cast<char*>("true"), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions,
                                               local::first_non_standard_fd);
    pid_t pid = -1;
    int error =
        ::posix_spawn(&pid, "/bin/true", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error == 0)
      ::waitpid(pid, nullptr, 0);
    bool closed = ::close_range(~0U - 1, ~0U, 0) == 0;
    bool forks = local::spawn_path_for(local::probe_kernel()) ==
                 local::SpawnPath::fork_exec;
    return "posix_spawn:" + (error == 0 ? "started" : error_name(error)) +
           " close_range:" + (closed ? "works" : error_name(errno)) +
           " path:" + (forks ? "fork_exec" : "posix_spawn");
  });
  EXPECT_EQ(report, std::string("posix_spawn:") +
                        GetParam().posix_spawn_result + " close_range:" +
                        GetParam().close_range_result + " path:fork_exec");
}

TEST_P(SpawnFallback, RealExecuteRelaysAndReportsHowTheProgramEnded) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    ExecOutcome outcome;
    std::string relayed;
  };
  const std::vector<Case> cases = {
      {"merged streams",
       "/bin/sh",
       {"-c", "printf 1; printf 2 >&2; printf 3"},
       {Kind::success, 0},
       "123"},
      {"status 3",
       "/bin/sh",
       {"-c", "printf partial; exit 3"},
       {Kind::exit_status, 3},
       "partial"},
      {"terminated",
       "/bin/sh",
       {"-c", "printf partial; kill -TERM $$"},
       {Kind::signaled, SIGTERM},
       "partial"},
      {"megabytes",
       probe,
       {"write-once", "3000000"},
       {Kind::success, 0},
       tests::byte_pattern(3000000)},
  };
  std::string expected;
  for (const Case& c : cases)
    expected += std::string(c.name) + ": " + describe(c.outcome) +
                ", relayed as written\n";

  std::optional<std::string> report = under_filter([&] {
    std::string text;
    for (const Case& c : cases) {
      Relayed relayed = run_relayed(c.program, c.arguments);
      text += std::string(c.name) + ": " + describe(relayed.outcome) +
              (relayed.bytes == c.relayed
                   ? ", relayed as written\n"
                   : ", relayed [" + relayed.bytes.substr(0, 80) + "]\n");
    }
    return text;
  });
  EXPECT_EQ(report, expected);
}

TEST_P(SpawnFallback, ExecOutputKeepsStandardOutputAndDropsErrors) {
  std::optional<std::string> text = under_filter(
      [] { return local::exec_output("echo out; echo err >&2; echo more"); });
  EXPECT_EQ(text, "out\nmore\n");
}

// We hold descriptors that are not close-on-exec, one far up, while the
// child starts.
TEST_P(SpawnFallback, ChildGetsOnlyItsThreeStandardDescriptors) {
  std::optional<std::string> report = under_filter([] {
    base::UniqueFd file(::open("/dev/null", O_RDONLY));
    base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    base::UniqueFd far_up(::dup2(file.get(), 900));
    if (!file.valid() || !socket.valid() || !far_up.valid())
      return std::string("descriptors not opened");
    return "real_execute: " +
           describe_descriptors(run_relayed(probe, {"descriptors"}).bytes) +
           "\nexec_output: " +
           describe_descriptors(
               local::exec_output("exec " + probe + " descriptors"));
  });
  EXPECT_EQ(report,
            "real_execute: 0:/dev/null 1:pipe 2:pipe of 1 \n"
            "exec_output: 0:/dev/null 1:pipe 2:pipe ");
}

TEST_P(SpawnFallback, StartFailuresCarryTheSystemsError) {
  tests::TemporaryDirectory directory;
  const std::vector<tests::UnstartableProgram> cases =
      tests::unstartable_programs(directory.path());
  std::string expected;
  for (const auto& [program, error] : cases)
    expected += program + ": " + describe({Kind::start_failed, error}) +
                ", relayed nothing\n";

  std::optional<std::string> report = under_filter([&] {
    std::string text;
    for (const auto& c : cases) {
      Relayed relayed = run_relayed(c.program, {"try-install"});
      text += c.program + ": " + describe(relayed.outcome) +
              (relayed.bytes.empty() ? ", relayed nothing\n"
                                     : ", relayed [" + relayed.bytes + "]\n");
    }
    return text;
  });
  EXPECT_EQ(report, expected);
}

// The copy ignores SIGPIPE and a few more, glibc's own 32 and 33 among them
// (set through rt_sigaction, since sigaction refuses those two); the child
// finds every signal at its default.
TEST_P(SpawnFallback, ChildStartsWithEverySignalAtItsDefault) {
  std::optional<std::string> report = under_filter([] {
    tests::IgnoredSignals ignored({SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGUSR1});
    for (int glibc_signal : {32, 33})
      if (local::set_kernel_signal_handler(glibc_signal, SIG_IGN) != 0)
        return "cannot ignore " + std::to_string(glibc_signal);
    // The outcome and the shell's last word show that each child ran.
    Relayed relayed = run_relayed(probe, {"ignored-signals"});
    return "real_execute: " + describe(relayed.outcome) + " [" + relayed.bytes +
           "] exec_output: [" +
           local::exec_output(probe + " ignored-signals && echo ran") + "]";
  });
  EXPECT_EQ(report, "real_execute: success(0) [] exec_output: [ran\n]");
}

// The choice itself, for each answer the two probes can give: posix_spawn
// only where glibc's can make the child (clone3 there, or missing so that it
// takes clone) and close its descriptors without /proc (close_range works).
TEST(SpawnPath, PosixSpawnOnlyWhereBothOfItsCallsWork) {
  using local::SpawnPath;
  struct Case {
    int clone3_error;
    int close_range_error;
    SpawnPath path;
  };
  const Case cases[] = {
      {EINVAL, 0, SpawnPath::posix_spawn},     // Linux 5.9 on
      {ENOSYS, 0, SpawnPath::posix_spawn},     // no clone3: glibc takes clone
      {EPERM, 0, SpawnPath::fork_exec},        // a filter refuses clone3
      {EACCES, 0, SpawnPath::fork_exec},       // so does a security module
      {EINVAL, ENOSYS, SpawnPath::fork_exec},  // before 5.9
      {ENOSYS, ENOSYS, SpawnPath::fork_exec},  // before 5.3
      {EINVAL, EPERM, SpawnPath::fork_exec},   // a filter refuses close_range
  };
  for (const Case& c : cases)
    EXPECT_EQ(local::spawn_path_for({c.clone3_error, c.close_range_error}),
              c.path)
        << error_name(c.clone3_error) << " "
        << (c.close_range_error ? error_name(c.close_range_error) : "0");
  // This machine's kernel has both.
  EXPECT_EQ(local::spawn_path(), SpawnPath::posix_spawn);
}

// 335 is the first number above Linux 4.18's newest call (334, rseq).
INSTANTIATE_TEST_SUITE_P(
    Filters, SpawnFallback,
    ::testing::Values(
        Refusal{"Clone3Refused",
                {{__NR_clone3, EPERM}},
                0,
                false,
                "EPERM",
                "works"},
        Refusal{"Clone3RefusedCloseRangeMissing",
                {{__NR_clone3, EPERM}, {__NR_close_range, ENOSYS}},
                0,
                false,
                "EPERM",
                "ENOSYS"},
        Refusal{"Linux418NoProc", {}, 335, true, "ENOENT", "ENOSYS"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
