// The order in which a new file reaches the disk: flushed while it is
// written (by a child process, or by starting its write-back where no child
// can be had), its content flushed, then named (when it had no name yet),
// renamed, and the directory flushed after it; on the path of an unnamed
// file, of a named part file where unnamed files are refused, and where an
// unnamed file could not be named later. This executable has open(),
// linkat(), fsync(), fdatasync(), rename() and sync_file_range() of its own,
// which note each call (and, when told, refuse it) and then make it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/replacement_file.h"
#include "tests/local/process/forked_run.h"
#include "tests/local/process/refused_system_calls.h"

namespace {

std::vector<std::string> calls;

void note(std::string call) {
  calls.push_back(std::move(call));
}

// Each fdatasync appends a byte to this file (when set), from whichever
// process makes it: the flushing child's calls cannot be noted in `calls`.
std::string flush_log;
// Only calls on paths below this directory are noted.
std::string watched;

// The error with which unnamed files are refused; 0: they are not.
int unnamed_file_refusal = 0;
bool refuse_naming_by_descriptor = false;
bool refuse_naming_through_proc = false;
// A disk error that a flush beside the writing meets, and no later flush
// would report again.
bool refuse_flush_so_far = false;
// A flush beside the writing that never ends (until its process is killed).
bool hang_flush_so_far = false;
// A signal this process sends itself once a new file has been given its
// part name (0: none), as if it came in that moment.
int signal_once_named = 0;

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

extern "C" int fdatasync(int fd) {
  if (!flush_log.empty()) {
    const int log = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, flush_log.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (log >= 0) {
      static_cast<void>(::syscall(SYS_write, log, "f", 1));
      ::syscall(SYS_close, log);
    }
  }
  if (refuse_flush_so_far)
    return refused(EIO);
  while (hang_flush_so_far) ::pause();
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  note("rename");
  return static_cast<int>(::syscall(SYS_rename, from, to));
}

extern "C" int sync_file_range(int fd, off_t offset, off_t bytes,
                               unsigned int flags) {
  note("write-back " + std::to_string(offset) + "+" + std::to_string(bytes) +
       (flags == SYNC_FILE_RANGE_WRITE ? " (not waited for)"
                                       : " (other flags)"));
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

constexpr off_t step = base::BackgroundFlush::step_bytes;
constexpr off_t file_bytes = 2 * step + step / 2;

// Whether a flush of the file so far has been made, waiting for one up to a
// few seconds (the flushing child's).
bool flush_so_far_made() {
  for (int tries = 0; tries < 500; ++tries) {
    std::error_code error;
    if (fs::file_size(flush_log, error) > 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The processes this one has started and not yet waited for.
std::size_t children() {
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) +
                   "/children");
  std::size_t count = 0;
  for (std::string pid; in >> pid;) ++count;
  return count;
}

// Writes `file_bytes` through a replacement of `destination` and commits it;
// an empty text, or what went wrong. With `wait_for_flush`, the commit waits
// until a flush beside the writing has begun.
std::string replace(const Case& c, const std::string& directory,
                    bool wait_for_flush, std::set<std::string>& while_written) {
  flush_log = directory + ".flushes";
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
    if (failure.empty() && wait_for_flush && !flush_so_far_made())
      failure = "no flush while written";
    if (failure.empty() && wait_for_flush && children() != 1)
      failure = "no flushing child";
    while_written = entries(directory);
    note("commit");
    if (failure.empty() && !file.commit())
      failure = "commit failed";
    if (failure.empty() && children() != 0)
      failure = "the flushing child outlived the commit";
  }
  fs::remove(flush_log);
  flush_log.clear();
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

// The file is flushed by a child while it is written; the child has been
// waited for when the commit returns, and the rest of the order is fixed.
TEST(Durability, FlushedWhileWrittenThenFlushNameRenameAndDirectoryFlush) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = new_directory();
    ASSERT_FALSE(directory.empty());
    std::set<std::string> while_written;
    ASSERT_EQ(replace(c, directory, true, while_written), "");
    const Strings& order = calls;
    Strings expected = c.creation;
    Strings after_commit = expected_after_commit(c);
    expected.insert(expected.end(), after_commit.begin(), after_commit.end());
    EXPECT_EQ(order, expected);
    expect_replaced(c, directory, while_written);
    fs::remove_all(directory);
  }
}

// Where the system refuses a child (clone3 and clone refused), the kernel is
// asked to start the write-back of each step as it is written, and not
// waited for.
TEST(Durability, WithoutAChildWriteBackIsStartedWhileWritten) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = new_directory();
    ASSERT_FALSE(directory.empty());
    std::optional<std::string> result = tests::run_forked(
        [&c, &directory] {
          if (int error = tests::refuse_system_calls(
                  {{__NR_clone3, EPERM}, {__NR_clone, EPERM}}))
            return "no filter: " + std::to_string(error);
          std::set<std::string> while_written;
          std::string failure = replace(c, directory, false, while_written);
          std::string text =
              failure + "|" + std::to_string(while_written.size()) + "|";
          for (const std::string& call : calls) text += call + ";";
          return text;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(result);
    std::string expected =
        "|" +
        std::to_string(c.kind == base::ReplacementFile::Kind::unnamed ? 1 : 2) +
        "|";
    Strings calls_expected = c.creation;
    calls_expected.push_back("write-back 0+" + std::to_string(step) +
                             " (not waited for)");
    calls_expected.push_back("write-back " + std::to_string(step) + "+" +
                             std::to_string(step) + " (not waited for)");
    Strings after_commit = expected_after_commit(c);
    calls_expected.insert(calls_expected.end(), after_commit.begin(),
                          after_commit.end());
    for (const std::string& call : calls_expected) expected += call + ";";
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(entries(directory), std::set<std::string>{"client"});
    EXPECT_EQ(fs::file_size(directory + "/client"),
              static_cast<std::uintmax_t>(file_bytes));
    fs::remove_all(directory);
  }
}

// A disk error met by a flush beside the writing fails the commit, though
// the last flush (which the kernel would not tell) succeeds: the destination
// keeps its old content.
TEST(Durability, AnErrorOfAFlushWhileWrittenFailsTheCommit) {
  const std::string directory = new_directory();
  ASSERT_FALSE(directory.empty());
  const std::string destination = directory + "/client";
  std::ofstream(destination) << "old";
  refuse_flush_so_far = true;
  flush_log = directory + ".flushes";
  watched = directory;
  base::ReplacementResult committed;
  {
    base::ReplacementFile file(destination);
    ASSERT_TRUE(file.valid());
    const std::string piece(base::ReplacementFile::write_buffer_bytes, 'x');
    for (off_t written = 0; written < file_bytes;
         written += static_cast<off_t>(piece.size()))
      ASSERT_TRUE(file.write(piece));
    ASSERT_TRUE(flush_so_far_made());
    committed = file.commit();
  }
  watched.clear();
  refuse_flush_so_far = false;
  fs::remove(flush_log);
  flush_log.clear();
  ASSERT_TRUE(committed.error);
  EXPECT_EQ(*committed.error,
            (base::ReplacementError{base::ReplacementStep::flush, EIO}));
  EXPECT_EQ(entries(directory), std::set<std::string>{"client"});
  EXPECT_EQ(fs::file_size(destination), 3u);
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
      mode_t while_written = 0;
      base::ReplacementResult committed;
      {
        base::ReplacementFile file(destination);
        file.observe_writes([&while_written](int fd, off_t) {
          struct stat status {};
          if (::fstat(fd, &status) == 0)
            while_written = status.st_mode & 07777;
        });
        EXPECT_TRUE(file.write(std::string(
            base::ReplacementFile::write_buffer_bytes, 'x')));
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

// A flushing child that is lost in the middle of a flush takes with it what
// that flush would have reported: the commit fails as after a failed flush,
// and the destination keeps its content.
TEST(Durability, AFlushingChildLostMidFlushFailsTheCommit) {
  const std::string directory = new_directory();
  ASSERT_FALSE(directory.empty());
  const std::string destination = directory + "/client";
  std::ofstream(destination) << "old";
  hang_flush_so_far = true;
  flush_log = directory + ".flushes";
  watched = directory;
  base::ReplacementResult committed;
  {
    base::ReplacementFile file(destination);
    ASSERT_TRUE(file.valid());
    const std::string piece(base::ReplacementFile::write_buffer_bytes, 'x');
    for (off_t written = 0; written < file_bytes;
         written += static_cast<off_t>(piece.size()))
      ASSERT_TRUE(file.write(piece));
    ASSERT_TRUE(flush_so_far_made());
    std::ifstream listed("/proc/self/task/" + std::to_string(::gettid()) +
                         "/children");
    pid_t flusher = 0;
    ASSERT_TRUE(listed >> flusher);
    ASSERT_EQ(::kill(flusher, SIGKILL), 0);
    committed = file.commit();
  }
  watched.clear();
  hang_flush_so_far = false;
  fs::remove(flush_log);
  flush_log.clear();
  ASSERT_TRUE(committed.error);
  EXPECT_EQ(*committed.error,
            (base::ReplacementError{base::ReplacementStep::flush, EIO}));
  EXPECT_EQ(entries(directory), std::set<std::string>{"client"});
  EXPECT_EQ(fs::file_size(destination), 3u);
  fs::remove_all(directory);
}

}  // namespace
