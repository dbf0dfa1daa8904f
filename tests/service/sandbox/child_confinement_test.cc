// A real network child, started as the installer starts it (in this test's
// process, root): what it reports in its `ready` frame, and what /proc
// shows of it; started with supplementary groups, with a setresuid that
// lies, and without the right to change ids. Each test changes this
// process for good (its groups, a filter, its capabilities): ctest runs
// each in a process of its own.
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/monitor/network_child.h"
#include "service/sandbox/child_identity.h"
#include "tests/support/proc_status.h"

namespace {

using service::ConfinementResult;
using service::ConfinementStep;
using service::LandlockOutcome;

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> status_of(pid_t pid) {
  return test_support::status_fields(
      file_text("/proc/" + std::to_string(pid) + "/status"));
}

std::string four(id_t id) {
  const std::string one = std::to_string(id);
  return one + "\t" + one + "\t" + one + "\t" + one;
}

// The child as the installer starts it, confined and ready.
std::unique_ptr<service::NetworkChild> started() {
  service::ChildStart outcome = service::ChildStart::lost;
  ConfinementResult refusal;
  int error = 0;
  std::unique_ptr<service::NetworkChild> child =
      service::NetworkChild::start(outcome, refusal, error);
  EXPECT_EQ(outcome, service::ChildStart::ready)
      << static_cast<int>(refusal.failed) << " " << refusal.error << " "
      << error;
  if (outcome != service::ChildStart::ready)
    return nullptr;
  return child;
}

// What holds for every child: filtered, no capability, not dumpable,
// Landlock in force where the kernel has it.
void expect_confined(const service::NetworkChild& child,
                     std::map<std::string, std::string>& status) {
  EXPECT_EQ(status["Seccomp"], "2");
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["CapPrm"], "0000000000000000");
  EXPECT_EQ(status["Groups"], "");
  EXPECT_EQ(status["NSsid"], status["NSpid"]) << "a session of its own";
  // One thread: another would not be bound by the filter, which binds the
  // one that installs it.
  EXPECT_EQ(status["Threads"], "1");
  const ConfinementResult& report = child.confinement();
  EXPECT_FALSE(report.dumpable);
  if (report.landlock.abi >= 1) {
    EXPECT_EQ(report.landlock.outcome, LandlockOutcome::confined);
  }
}

// What a process running as `nobody` (any daemon's id) may do to the
// child: the errno of a kill(pid, 0) and of a prlimit64 from one (0 when
// done).
std::pair<int, int> from_nobody(pid_t pid) {
  int results[2];
  if (::pipe(results) != 0)
    return {-1, -1};
  const pid_t other = ::fork();
  if (other == 0) {
    int found[2] = {-1, -1};
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      found[0] = ::kill(pid, 0) == 0 ? 0 : errno;
      rlimit limit{};
      found[1] = ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) == 0 ? 0 : errno;
    }
    static_cast<void>(::write(results[1], found, sizeof found));
    ::_exit(0);
  }
  ::close(results[1]);
  int found[2] = {-1, -1};
  static_cast<void>(::read(results[0], found, sizeof found));
  ::close(results[0]);
  ::waitpid(other, nullptr, 0);
  return {found[0], found[1]};
}

// Started with supplementary groups, the child keeps none, and takes an id
// of the range kept for it that no account, group or process has: a
// process running as nobody can neither signal nor limit it.
TEST(ChildConfinement, TheChildTakesAnIdNoOneElseHasAndNoGroup) {
  const gid_t groups[] = {4, 27};
  ASSERT_EQ(::setgroups(2, groups), 0);
  std::unique_ptr<service::NetworkChild> child = started();
  ASSERT_NE(child, nullptr);
  auto status = status_of(child->pid());
  const ConfinementResult& report = child->confinement();
  EXPECT_EQ(report.identity_kept_at, ConfinementStep::none);
  EXPECT_GE(report.id, service::first_unshared_id);
  EXPECT_LE(report.id, service::last_unshared_id);
  EXPECT_EQ(status["Uid"], four(report.id));
  EXPECT_EQ(status["Gid"], four(report.id));
  expect_confined(*child, status);
  std::set<id_t> named;
  service::add_named_ids(file_text("/etc/passwd"), named);
  service::add_named_ids(file_text("/etc/group"), named);
  EXPECT_EQ(named.count(report.id), 0u);
  EXPECT_EQ(from_nobody(child->pid()), std::make_pair(EPERM, EPERM));
}

// A setresuid that reports success and changes nothing (a filter of this
// process's makes it so): the child sees that its ids are not what it set,
// says so, and goes on as root without a capability, filtered.
TEST(ChildConfinement, ASetresuidThatChangesNothingIsSeenAndTheChildIsFiltered) {
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  scmp_filter_ctx lying = seccomp_init(SCMP_ACT_ALLOW);
  ASSERT_NE(lying, nullptr);
  ASSERT_EQ(seccomp_rule_add(lying, SCMP_ACT_ERRNO(0), SCMP_SYS(setresuid), 0),
            0);
  ASSERT_EQ(seccomp_load(lying), 0);
  seccomp_release(lying);
  std::unique_ptr<service::NetworkChild> child = started();
  ASSERT_NE(child, nullptr);
  auto status = status_of(child->pid());
  EXPECT_EQ(child->confinement().identity_kept_at, ConfinementStep::user_id);
  EXPECT_EQ(child->confinement().id, 0u);
  EXPECT_EQ(status["Uid"], four(0));
  expect_confined(*child, status);
}

// Root without CAP_SETUID and CAP_SETGID: the child keeps root's id, says
// where it was refused, and is filtered and not dumpable all the same (the
// kernel clears the flag by itself only on a change of identity).
TEST(ChildConfinement, WithoutTheRightToChangeIdsTheChildIsFilteredAndNotDumpable) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  for (int capability : {CAP_SETUID, CAP_SETGID}) {
    data[0].effective &= ~(1u << capability);
    data[0].permitted &= ~(1u << capability);
  }
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
  std::unique_ptr<service::NetworkChild> child = started();
  ASSERT_NE(child, nullptr);
  auto status = status_of(child->pid());
  EXPECT_EQ(child->confinement().identity_kept_at, ConfinementStep::groups);
  EXPECT_EQ(child->confinement().identity_error, EPERM);
  EXPECT_EQ(status["Uid"], four(0));
  expect_confined(*child, status);
}

// The choice itself: an id of the kept range that nothing takes; outside
// it, where a namespace maps none of it, any mapped id but root's and the
// overflow id; none where all are taken.
TEST(ChildIdentity, ChoosesAnIdThatNothingTakes) {
  using service::IdRange;
  const std::vector<IdRange> whole = service::mapped_ids("0 0 4294967295\n");
  ASSERT_EQ(whole.size(), 1u);
  std::set<id_t> taken;
  service::add_named_ids("nobody:x:65534:65534::/:/bin/false\n"
                         "dyn:x:61184:61185::/:/bin/false\n",
                         taken);
  service::add_status_ids("Name:\tx\nUid:\t61186\t61186\t61187\t61188\n"
                          "Gid:\t61189\t61189\t61189\t61189\n",
                          taken);
  EXPECT_EQ(service::free_id(whole, taken, 0), 61190u);
  EXPECT_EQ(service::free_id(whole, taken, 65519 - 61184), 65519u);
  EXPECT_EQ(service::free_id(whole, taken, 65519 - 61184 + 1), 61190u);
  // A namespace that maps 0-999 (and so none of the kept range).
  const std::vector<IdRange> small = service::mapped_ids("         0     100000       1000\n");
  EXPECT_EQ(service::free_id(small, taken, 0), 1u);
  // Root alone.
  EXPECT_EQ(service::free_id(service::mapped_ids("0 0 1\n"), taken, 7),
            std::nullopt);
  std::set<id_t> all;
  for (id_t id = 61184; id <= 65519; ++id) all.insert(id);
  EXPECT_EQ(service::free_id(service::mapped_ids("61184 61184 4336\n"), all, 3),
            std::nullopt);
}

// A process holding eight ids of the kept range, one in each place: real,
// effective, saved and file-system uid and gid. Waits until it is killed.
pid_t holder_of(const id_t (&ids)[8]) {
  int ready[2];
  if (::pipe(ready) != 0)
    return -1;
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[0].effective = data[0].permitted =
        (1u << CAP_SETUID) | (1u << CAP_SETGID);
    const bool held =
        ::setgroups(0, nullptr) == 0 &&
        ::setresgid(ids[4], ids[5], ids[6]) == 0 &&
        ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 &&
        ::setresuid(ids[0], ids[1], ids[2]) == 0 &&
        ::syscall(SYS_capset, &header, data) == 0 &&
        (::setfsuid(ids[3]), static_cast<id_t>(::setfsuid(static_cast<uid_t>(-1))) == ids[3]) &&
        (::setfsgid(ids[7]), static_cast<id_t>(::setfsgid(static_cast<gid_t>(-1))) == ids[7]);
    static_cast<void>(::write(ready[1], held ? "y" : "n", 1));
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 'n';
  static_cast<void>(::read(ready[0], &answer, 1));
  ::close(ready[0]);
  if (answer != 'y' && holder > 0) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return -1;
  }
  return holder;
}

// The scan of /proc finds each id a process holds, in every place, both
// ways (on a kernel before 6.13 the fastest is the status files too), by
// this thread alone and shared with helper threads (one a process, as
// many as the cores allow): sixteen holders, so that each thread has some
// to find.
TEST(ChildIdentity, TheScanFindsEveryIdAProcessHolds) {
  std::vector<pid_t> holders;
  std::vector<id_t> held;
  for (id_t first = 61301; first < 61301 + 16 * 8; first += 8) {
    const id_t ids[8] = {first,     first + 1, first + 2, first + 3,
                         first + 4, first + 5, first + 6, first + 7};
    holders.push_back(holder_of(ids));
    ASSERT_GT(holders.back(), 0);
    held.insert(held.end(), std::begin(ids), std::end(ids));
  }
  for (service::ProcessScan scan :
       {service::ProcessScan::fastest, service::ProcessScan::status_files}) {
    for (std::size_t processes_a_helper : {std::size_t{1} << 30, std::size_t{1}}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(scan)) + " " +
                   std::to_string(processes_a_helper));
      std::set<id_t> taken;
      service::add_process_ids(taken, scan, processes_a_helper);
      for (id_t id : held) EXPECT_EQ(taken.count(id), 1u) << id;
      EXPECT_EQ(taken.count(0), 1u) << "root, this test's own";
    }
  }
  for (pid_t holder : holders) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
}

}  // namespace
