// Landlock's rule for a file that another program replaces while the run
// goes on (a resolver daemon's resolv.conf behind a link): read through its
// directory, the replacement is read too; by its inode alone (the control
// row), it is not.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/sandbox/landlock_policy.h"

namespace {

namespace fs = std::filesystem;

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// In a forked child: restricts itself to reading `link` (replaceable or
// not); then this process replaces the file behind the link (a new one
// renamed over it, as a daemon does), and the child reads it. 0 when it
// read the new text, else the errno of the open (1 for other text, 2 when
// Landlock failed).
int read_after_replacement(const std::string& dir, const std::string& link,
                           bool replaceable) {
  int restricted[2], replaced[2];
  if (::pipe(restricted) != 0 || ::pipe(replaced) != 0)
    return 101;
  const pid_t child = ::fork();
  if (child == 0) {
    const service::LandlockResult result = service::restrict_access(
        {link}, replaceable ? std::vector<std::string>{link}
                            : std::vector<std::string>{},
        {});
    const char ok = result.outcome == service::LandlockOutcome::confined;
    if (::write(restricted[1], &ok, 1) != 1 || !ok)
      ::_exit(2);
    char go = 0;
    if (::read(replaced[0], &go, 1) != 1)
      ::_exit(3);
    const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      ::_exit(errno);
    char text[16] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::_exit(got > 0 && std::string(text) == "new\n" ? 0 : 1);
  }
  char ok = 0;
  if (::read(restricted[0], &ok, 1) == 1 && ok)
    std::rename((dir + "/next").c_str(), (dir + "/resolv.conf").c_str());
  const char go = 1;
  static_cast<void>(::write(replaced[1], &go, 1));
  for (int fd : {restricted[0], restricted[1], replaced[0], replaced[1]})
    ::close(fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Landlock, AReplaceableFileIsReadThroughItsDirectory) {
  const std::string root = testing::TempDir() + "landlock-" +
                           std::to_string(::getpid());
  const std::string dir = root + "/resolve";
  fs::create_directories(dir);
  const std::string link = root + "/resolv.conf";
  fs::create_symlink(dir + "/resolv.conf", link);
  for (bool replaceable : {true, false}) {
    SCOPED_TRACE(replaceable ? "by its directory" : "by its inode");
    write_text(dir + "/resolv.conf", "old\n");
    write_text(dir + "/next", "new\n");
    const int outcome = read_after_replacement(dir, link, replaceable);
    if (outcome == 2)
      GTEST_SKIP() << "no Landlock on this kernel";
    EXPECT_EQ(outcome, replaceable ? 0 : EACCES);
  }
  fs::remove_all(root);
}

}  // namespace
