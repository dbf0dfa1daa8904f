// The guarded walk where the root directory itself is one that others may
// change: in a mount namespace of a forked copy, a tmpfs of the chosen mode
// over /tmp becomes its root (chroot), with a file of root's in it. The walk
// checks "/" as it checks every directory on the way, both where it starts
// and where an absolute link takes it back.
#include "base/guarded_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "tests/local/process/forked_run.h"

namespace {

// Opens `path` guarded, in a root of `mode` that holds the file /client
// (0755) and the directory /bin (0755) with the link /bin/link -> /client.
// "FAULT WHERE", or "setup: STEP" when the namespace could not be made.
std::string open_in_root_of_mode(mode_t mode, const std::string& path) {
  char options[32];
  std::snprintf(options, sizeof options, "mode=%o", mode & 07777u);
  if (::unshare(CLONE_NEWNS) != 0)
    return "setup: unshare";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "setup: private mounts";
  if (::mount("guarded-root", "/tmp", "tmpfs", 0, options) != 0)
    return "setup: tmpfs";
  const int file = ::open("/tmp/client", O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
  if (file < 0 || ::close(file) != 0 || ::mkdir("/tmp/bin", 0755) != 0 ||
      ::symlink("/client", "/tmp/bin/link") != 0)
    return "setup: files";
  if (::chroot("/tmp") != 0 || ::chdir("/") != 0)
    return "setup: chroot";
  const base::GuardedFile opened = base::open_guarded_file(path);
  return std::to_string(static_cast<int>(opened.fault)) + " " + opened.where;
}

std::string expected(base::GuardedPathFault fault, const std::string& where) {
  return std::to_string(static_cast<int>(fault)) + " " + where;
}

TEST(GuardedPath, ARootThatOthersMayChangeIsRefused) {
  using base::GuardedPathFault;
  struct Case {
    const char* what;
    mode_t mode;
    const char* path;
    std::string result;
  };
  const Case cases[] = {
      {"a root of root's alone", 0755, "/client",
       expected(GuardedPathFault::none, "/client")},
      {"the same, through an absolute link", 0755, "/bin/link",
       expected(GuardedPathFault::none, "/client")},
      {"a root anyone may write to", 0777, "/client",
       expected(GuardedPathFault::directory_writable_by_others, "/")},
      {"a sticky root anyone may write to", 01777, "/client",
       expected(GuardedPathFault::directory_writable_by_others, "/")},
      {"a group-writable root", 0775, "/client",
       expected(GuardedPathFault::directory_writable_by_others, "/")},
  };
  for (const Case& c : cases) {
    std::optional<std::string> result =
        tests::run_forked([&c] { return open_in_root_of_mode(c.mode, c.path); },
                          std::chrono::seconds(10));
    EXPECT_EQ(result, c.result) << c.what;
  }
}

}  // namespace
