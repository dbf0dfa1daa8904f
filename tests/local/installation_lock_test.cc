// Taking turns: a lock that only root can open, a bounded wait for another
// holder, and what is used, and why not, where the lock's directory is not
// root's alone. The tests run as root; "nobody" is uid and gid 65534.
#include "local/installation_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using local::InstallationLock;
using State = InstallationLock::State;
using Reason = InstallationLock::Reason;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr uid_t nobody = 65534;

// A fresh parent directory (root's, mode 0755) and the lock's directory
// path in it, not yet made.
class InstallationLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";
    std::string pattern = fs::temp_directory_path() / "lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    parent_ = pattern;
    ASSERT_EQ(::chmod(parent_.c_str(), 0755), 0);
    directory_ = parent_ + "/tallowick";
  }
  void TearDown() override {
    if (!parent_.empty())
      fs::remove_all(parent_);
  }

  void shell(const std::string& command) {
    const std::string line = "cd '" + parent_ + "' && " + command;
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }

  std::string parent_;
  std::string directory_;
};

std::string describe(const InstallationLock& lock) {
  const char* states[] = {"held", "busy", "unavailable", "released"};
  const char* reasons[] = {"", " (parent unusable)", " (directory unusable)",
                           " (open failed)", " (lock failed)"};
  std::string text = states[static_cast<int>(lock.state())];
  text += reasons[static_cast<int>(lock.reason())];
  if (lock.error() != 0)
    text += std::string(" ") + ::strerrorname_np(lock.error());
  return text;
}

// What `body` returns when run in a child as nobody: an exit status.
int as_nobody(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
        ::setuid(nobody) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(InstallationLockTest, MadeRootOnlyThenHeldUntilReleased) {
  InstallationLock first(directory_, milliseconds(0));
  EXPECT_EQ(describe(first), "held");
  struct stat status;
  ASSERT_EQ(::lstat(directory_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // Nobody cannot even open it, so cannot lock it.
  EXPECT_EQ(as_nobody([this] {
              int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY);
              return fd < 0 && errno == EACCES ? 0 : 1;
            }),
            0);

  {
    InstallationLock second(directory_, milliseconds(0));
    EXPECT_EQ(describe(second), "busy");
    EXPECT_TRUE(second.busy());
  }
  first.release();
  EXPECT_EQ(describe(first), "released");
  InstallationLock third(directory_, milliseconds(0));
  EXPECT_EQ(describe(third), "held");
}

// Another holder: the wait ends when it lets go, or at the limit.
TEST_F(InstallationLockTest, WaitsForAnotherHolderAtMostTheLimit) {
  auto holder = std::make_unique<InstallationLock>(directory_, milliseconds(0));
  ASSERT_EQ(describe(*holder), "held");

  Clock::time_point started = Clock::now();
  InstallationLock timed_out(directory_, milliseconds(600));
  milliseconds waited =
      std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  EXPECT_EQ(describe(timed_out), "busy");
  EXPECT_GE(waited.count(), 600);
  EXPECT_LT(waited.count(), 600 + 2 * local::lock_poll_interval.count() + 200);

  std::thread letting_go([&holder] {
    std::this_thread::sleep_for(milliseconds(300));
    holder.reset();
  });
  started = Clock::now();
  InstallationLock next(directory_, milliseconds(5000));
  waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  letting_go.join();
  EXPECT_EQ(describe(next), "held");
  EXPECT_GE(waited.count(), 300);
  EXPECT_LT(waited.count(), 300 + 2 * local::lock_poll_interval.count() + 200);
}

// Whatever stands at the path or around it, the lock is either root's alone
// or not used: never one that someone else could hold, never a wait.
TEST_F(InstallationLockTest, AnythingButARootOnlyDirectoryIsNotUsed) {
  struct Case {
    const char* name;
    std::string setup;  // shell in the parent directory
    std::string outcome;
  };
  const Case cases[] = {
      {"an empty root-only directory already there", "mkdir -m 700 tallowick",
       "held"},
      {"made under a umask that takes everything", "umask 777", "held"},
      {"a directory that nobody owns",
       "mkdir -m 700 tallowick && chown 65534:65534 tallowick",
       "unavailable (directory unusable)"},
      {"root's, but others may enter", "mkdir -m 755 tallowick",
       "unavailable (directory unusable)"},
      {"root's, but the group may read", "mkdir -m 740 tallowick",
       "unavailable (directory unusable)"},
      {"a symbolic link to a root-only directory",
       "mkdir -m 700 real && ln -s real tallowick",
       "unavailable (directory unusable) ENOTDIR"},
      {"a regular file", "touch tallowick && chmod 600 tallowick",
       "unavailable (directory unusable) ENOTDIR"},
      {"a parent that others may write to", "chmod 1777 .",
       "unavailable (parent unusable)"},
      {"a parent that its group may write to", "chmod 775 .",
       "unavailable (parent unusable)"},
      {"a parent that nobody owns", "chown 65534 .",
       "unavailable (parent unusable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent_);
    ASSERT_EQ(::mkdir(parent_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(parent_.c_str(), 0755), 0);
    mode_t saved_umask = ::umask(022);
    if (c.setup == "umask 777")
      ::umask(0777);
    else
      shell(c.setup);
    Clock::time_point started = Clock::now();
    InstallationLock lock(directory_, milliseconds(2000));
    ::umask(saved_umask);
    EXPECT_EQ(describe(lock), c.outcome);
    EXPECT_LT(Clock::now() - started, milliseconds(500));
  }
}

TEST_F(InstallationLockTest, NoParentMeansNoLock) {
  InstallationLock lock(parent_ + "/missing/tallowick", milliseconds(2000));
  EXPECT_EQ(describe(lock), "unavailable (parent unusable) ENOENT");
}

// An installer run without root's rights can neither make nor open the
// directory, and goes on at once.
TEST_F(InstallationLockTest, WithoutRootsRightsTheRunGoesOnWithoutTheLock) {
  struct Case {
    bool made_before;
    std::string outcome;
  };
  for (const Case& c : {Case{false, "unavailable (open failed) ENOENT"},
                        Case{true, "unavailable (open failed) EACCES"}}) {
    SCOPED_TRACE(c.made_before ? "made by root before" : "not there");
    if (c.made_before)
      shell("mkdir -m 700 tallowick");
    int status = as_nobody([this, &c] {
      InstallationLock lock(directory_, milliseconds(2000));
      return describe(lock) == c.outcome ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
