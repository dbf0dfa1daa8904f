// The owned descriptor: every number it holds is closed, the standard
// streams' numbers included.
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// In a forked child whose standard input is closed, a new pipe's read end
// takes descriptor 0; the owner of it closes it again. The child's exit
// status says how far it got.
TEST(UniqueFd, ClosesDescriptorZero) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    ::close(STDIN_FILENO);
    int ends[2];
    if (::pipe(ends) != 0)
      ::_exit(10);
    if (ends[0] != STDIN_FILENO)
      ::_exit(11);
    base::UniqueFd read_end(ends[0]);
    base::UniqueFd write_end(ends[1]);
    read_end.reset();
    if (read_end.valid())
      ::_exit(12);
    if (is_open(STDIN_FILENO))
      ::_exit(13);
    // The write end now fails: nobody can read any more.
    if (::write(write_end.get(), "x", 1) != -1 || errno != EPIPE)
      ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UniqueFd, MovesCloseWhatWasHeldAndHandOverOwnership) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  base::UniqueFd first(ends[0]);
  base::UniqueFd second(ends[1]);
  base::UniqueFd moved(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(moved.get(), ends[0]);
  moved = std::move(second);  // Closes the read end held so far.
  EXPECT_FALSE(is_open(ends[0]));
  EXPECT_EQ(moved.get(), ends[1]);
  int released = moved.release();
  EXPECT_FALSE(moved.valid());
  moved.reset();
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

}  // namespace
