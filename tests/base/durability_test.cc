// The order in which a new file reaches the disk: its write-back started
// while it is written, its content flushed, then named (when it had no name yet),
// renamed, and the directory flushed after it; on the path of an unnamed
// file, of a named part file where unnamed files are refused, and where an
// unnamed file could not be named later. This executable has open(),
// linkat(), fsync(), rename() and sync_file_range() of its own,
// which note each call (and, when told, refuse it) and then make it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/replacement_file.h"
#include "base/write_follower.h"

namespace {

std::vector<std::string> calls;
std::mutex calls_mutex;  // a WriteFollower's thread notes calls too

void note(std::string call) {
  std::lock_guard<std::mutex> lock(calls_mutex);
  calls.push_back(std::move(call));
}

// While a WriteFollower follows the new file: the thread that writes.
std::atomic<bool> followed{false};
std::thread::id writer_thread;

// Only calls on paths below this directory are noted.
std::string watched;

// The error with which unnamed files are refused; 0: they are not.
int unnamed_file_refusal = 0;
bool refuse_naming_by_descriptor = false;
bool refuse_naming_through_proc = false;
// A signal this process sends itself once a new file has been given its
// part name (0: none), as if it came in that moment.
int signal_once_named = 0;
// The permission bits of the file whose write-back was last started.
mode_t mode_at_write_back = 0;

std::string kind_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return "unknown";
  return S_ISDIR(status.st_mode) ? "directory" : "file";
}

bool is_watched(const char* path) {
  return !watched.empty() && std::string_view(path).starts_with(watched);
}

int refused(int error) {
  errno = error;
  return -1;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (is_watched(path)) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      note(unnamed_file_refusal != 0 ? "create unnamed: refused"
                                     : "create unnamed");
      if (unnamed_file_refusal != 0)
        return refused(unnamed_file_refusal);
    } else if ((flags & O_CREAT) != 0) {
      note("create named");
    }
  }
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

extern "C" int linkat(int from_fd, const char* from, int to_fd, const char* to,
                      int flags) {
  const bool by_descriptor = (flags & AT_EMPTY_PATH) != 0;
  const bool probe = std::string_view(to).ends_with("/.");
  const bool refuse =
      by_descriptor ? refuse_naming_by_descriptor : refuse_naming_through_proc;
  note(std::string(probe ? "can name" : "name") +
       (by_descriptor ? " by descriptor" : " through /proc") +
       (refuse ? ": refused" : ""));
  if (refuse)
    return refused(ENOENT);
  const int linked =
      static_cast<int>(::syscall(SYS_linkat, from_fd, from, to_fd, to, flags));
  if (linked == 0 && !probe && signal_once_named != 0)
    ::kill(::getpid(), signal_once_named);
  return linked;
}

extern "C" int fsync(int fd) {
  note("fsync " + kind_of(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  note("rename");
  return static_cast<int>(::syscall(SYS_rename, from, to));
}

extern "C" int sync_file_range(int fd, off_t offset, off_t bytes,
                               unsigned int flags) {
  struct stat status {};
  if (::fstat(fd, &status) == 0)
    mode_at_write_back = status.st_mode & 07777;
  std::string where;
  if (followed)
    where = std::this_thread::get_id() == writer_thread ? ", by the writer"
                                                        : ", by the follower";
  note("write-back " + std::to_string(offset) + "+" + std::to_string(bytes) +
       (flags == SYNC_FILE_RANGE_WRITE ? " (not waited for)"
                                       : " (other flags)") +
       where);
  return static_cast<int>(
      ::syscall(SYS_sync_file_range, fd, offset, bytes, flags));
}

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

struct Case {
  const char* what;
  int unnamed_refusal;  // 0: unnamed files allowed
  bool refuse_by_descriptor;
  bool refuse_through_proc;
  base::ReplacementFile::Kind kind;
  Strings creation;  // The calls that make the new file.
  Strings naming;    // The calls between its flush and its rename.
};

constexpr off_t step = base::ReplacementFile::write_back_step_bytes;
constexpr off_t file_bytes = 2 * step + step / 2;

// Writes `file_bytes` through a replacement of `destination` and commits it;
// an empty text, or what went wrong.
std::string replace(const Case& c, const std::string& directory,
                    std::set<std::string>& while_written) {
  const std::string destination = directory + "/client";
  std::ofstream(destination) << "old";
  unnamed_file_refusal = c.unnamed_refusal;
  refuse_naming_by_descriptor = c.refuse_by_descriptor;
  refuse_naming_through_proc = c.refuse_through_proc;
  calls.clear();
  watched = directory;
  std::string failure;
  {
    base::ReplacementFile file(destination);
    const std::string piece(base::ReplacementFile::write_buffer_bytes, 'x');
    if (!file.valid() || file.kind() != c.kind)
      failure = "not made, or not of its kind";
    for (off_t written = 0; failure.empty() && written < file_bytes;
         written += static_cast<off_t>(piece.size()))
      if (!file.write(piece))
        failure = "write refused";
    while_written = entries(directory);
    note("commit");
    if (failure.empty() && !file.commit())
      failure = "commit failed";
  }
  watched.clear();
  unnamed_file_refusal = 0;
  refuse_naming_by_descriptor = false;
  refuse_naming_through_proc = false;
  return failure;
}

Strings expected_after_commit(const Case& c) {
  Strings expected{"commit", "fsync file"};
  expected.insert(expected.end(), c.naming.begin(), c.naming.end());
  expected.push_back("rename");
  expected.push_back("fsync directory");
  return expected;
}

void expect_replaced(const Case& c, const std::string& directory,
                     const std::set<std::string>& while_written) {
  // An unnamed file shows nowhere until it is complete; a part file does.
  EXPECT_EQ(while_written.size(),
            c.kind == base::ReplacementFile::Kind::unnamed ? 1u : 2u);
  EXPECT_EQ(entries(directory), std::set<std::string>{"client"});
  EXPECT_EQ(fs::file_size(directory + "/client"),
            static_cast<std::uintmax_t>(file_bytes));
}

std::string new_directory() {
  std::string pattern = (fs::temp_directory_path() / "durable-XXXXXX").string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

const Case cases[] = {
    {"unnamed, named by its descriptor",
     0,
     false,
     false,
     base::ReplacementFile::Kind::unnamed,
     {"create unnamed", "can name by descriptor"},
     {"name by descriptor"}},
    {"unnamed, named through /proc",
     0,
     true,
     false,
     base::ReplacementFile::Kind::unnamed,
     {"create unnamed", "can name by descriptor: refused",
      "can name through /proc"},
     {"name through /proc"}},
    {"unnamed files refused: a named part file",
     EOPNOTSUPP,
     false,
     false,
     base::ReplacementFile::Kind::named,
     {"create unnamed: refused", "create named"},
     {}},
    {"unnamed files unknown to the kernel (before 3.11): a named part file",
     EISDIR,
     false,
     false,
     base::ReplacementFile::Kind::named,
     {"create unnamed: refused", "create named"},
     {}},
    {"no way to name an unnamed file: a named part file",
     0,
     true,
     true,
     base::ReplacementFile::Kind::named,
     {"create unnamed", "can name by descriptor: refused",
      "can name through /proc: refused", "create named"},
     {}},
};

// The kernel is asked to start the write-back of each step as it is
// written, and not waited for; then the content is flushed, named, renamed
// and the directory flushed.
TEST(Durability, WriteBackStartedWhileWrittenThenFlushNameRenameAndDirectoryFlush) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = new_directory();
    ASSERT_FALSE(directory.empty());
    std::set<std::string> while_written;
    ASSERT_EQ(replace(c, directory, while_written), "");
    Strings expected = c.creation;
    expected.push_back("write-back 0+" + std::to_string(step) +
                       " (not waited for)");
    expected.push_back("write-back " + std::to_string(step) + "+" +
                       std::to_string(step) + " (not waited for)");
    Strings after_commit = expected_after_commit(c);
    expected.insert(expected.end(), after_commit.begin(), after_commit.end());
    EXPECT_EQ(calls, expected);
    expect_replaced(c, directory, while_written);
    fs::remove_all(directory);
  }
}

// Whether `count` write-backs have been noted, within ten seconds.
bool write_backs_reach(std::size_t count) {
  for (int wait = 0; wait < 10000; ++wait) {
    {
      std::lock_guard<std::mutex> lock(calls_mutex);
      if (static_cast<std::size_t>(std::count_if(
              calls.begin(), calls.end(), [](const std::string& call) {
                return call.starts_with("write-back");
              })) >= count)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Followed (the download's digest), the write-back is the follower's, off
// the writer's thread: each step once the file holds it, and the last part
// at the end; the writer starts none.
TEST(Durability, FollowedTheWriteBackIsTheFollowers) {
  const Case& c = cases[0];
  const std::string directory = new_directory();
  ASSERT_FALSE(directory.empty());
  const std::string destination = directory + "/client";
  calls.clear();
  watched = directory;
  writer_thread = std::this_thread::get_id();
  followed = true;
  bool finished = false;
  base::ReplacementResult committed;
  {
    base::ReplacementFile file(destination);
    ASSERT_TRUE(file.valid());
    base::WriteFollower follower(
        file.descriptor(), base::ReplacementFile::write_buffer_bytes,
        [](std::string_view) {});
    ASSERT_TRUE(follower.started());
    file.follow_with(&follower);
    const std::string piece(base::ReplacementFile::write_buffer_bytes, 'x');
    for (off_t written = 0; written < file_bytes;
         written += static_cast<off_t>(piece.size())) {
      ASSERT_TRUE(file.write(piece));
      // The follower's thread runs when it is scheduled: each step's
      // write-back is waited for before the writer goes on, so that every
      // step shows on its own.
      ASSERT_TRUE(write_backs_reach(file.written_out() / step));
    }
    ASSERT_TRUE(file.finish_writing());
    finished = follower.finish(file.written_out());
    file.follow_with(nullptr);
    note("commit");
    committed = file.commit();
  }
  watched.clear();
  followed = false;
  EXPECT_TRUE(finished);
  EXPECT_TRUE(committed);
  Strings expected = c.creation;
  for (off_t at = 0; at < file_bytes; at += step)
    expected.push_back("write-back " + std::to_string(at) + "+" +
                       std::to_string(std::min(step, file_bytes - at)) +
                       " (not waited for), by the follower");
  Strings after_commit = expected_after_commit(c);
  expected.insert(expected.end(), after_commit.begin(), after_commit.end());
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(fs::file_size(destination),
            static_cast<std::uintmax_t>(file_bytes));
  fs::remove_all(directory);
}

// A new file that is given up leaves nothing beside the destination, on
// either path, and the destination keeps its content.
TEST(Durability, AnAbandonedNewFileLeavesNothing) {
  for (int refusal : {0, EOPNOTSUPP}) {
    SCOPED_TRACE(refusal != 0 ? "named part file" : "unnamed file");
    std::string pattern =
        (fs::temp_directory_path() / "abandoned-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string destination = pattern + "/client";
    std::ofstream(destination) << "old";
    unnamed_file_refusal = refusal;
    watched = pattern;
    {
      base::ReplacementFile file(destination);
      ASSERT_TRUE(file.valid());
      ASSERT_TRUE(file.write("half of it"));
    }
    watched.clear();
    unnamed_file_refusal = 0;
    EXPECT_EQ(entries(pattern), std::set<std::string>{"client"});
    std::ifstream in(destination);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "old");
    fs::remove_all(pattern);
  }
}

// The new file is its owner's alone while it is written, on either path,
// and takes the mode a new file would have under the mask at the commit.
TEST(Durability, WrittenOwnerOnlyThenGivenItsModeAtTheCommit) {
  for (int refusal : {0, EOPNOTSUPP}) {
    for (mode_t mask : {022, 027, 077}) {
      SCOPED_TRACE(std::string(refusal != 0 ? "named" : "unnamed") +
                   " file, mask 0" + std::to_string(mask));
      const std::string directory = new_directory();
      ASSERT_FALSE(directory.empty());
      const std::string destination = directory + "/client";
      std::ofstream(destination) << "old";
      unnamed_file_refusal = refusal;
      watched = directory;
      const mode_t saved_mask = ::umask(mask);
      mode_at_write_back = 0;
      base::ReplacementResult committed;
      mode_t while_written = 0;
      {
        // Enough for one write-back to start while the file is written.
        base::ReplacementFile file(destination);
        EXPECT_TRUE(file.write(std::string(
            base::ReplacementFile::write_back_step_bytes, 'x')));
        while_written = mode_at_write_back;
        committed = file.commit();
      }
      ::umask(saved_mask);
      watched.clear();
      unnamed_file_refusal = 0;
      EXPECT_TRUE(committed);
      EXPECT_EQ(while_written, 0600u);
      struct stat placed {};
      ASSERT_EQ(::stat(destination.c_str(), &placed), 0);
      EXPECT_EQ(placed.st_mode & 07777, 0644u & ~mask);
      fs::remove_all(directory);
    }
  }
}

// A signal that comes between the naming of the complete unnamed file and
// its rename ends the run only after the rename: the new client is in
// place, and no part file is left.
TEST(Durability, ASignalWhileTheFileIsNamedWaitsForTheRename) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string directory = new_directory();
    ASSERT_FALSE(directory.empty());
    const std::string destination = directory + "/client";
    std::ofstream(destination) << "old";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(signal, SIG_DFL);
      signal_once_named = signal;
      base::ReplacementFile file(destination);
      if (!file.valid() || file.kind() != base::ReplacementFile::Kind::unnamed)
        ::_exit(2);
      if (!file.write("the new client") || !file.commit())
        ::_exit(3);
      ::_exit(0);  // The signal never came.
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(entries(directory), std::set<std::string>{"client"});
    std::ifstream placed(destination);
    std::string content;
    std::getline(placed, content);
    EXPECT_EQ(content, "the new client");
    fs::remove_all(directory);
  }
}

}  // namespace
