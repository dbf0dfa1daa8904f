// The order in which a new file reaches the disk: its write-back started
// while it is written, its content flushed before the rename, the directory
// flushed after it. This executable has fsync(), rename() and
// sync_file_range() of its own, which note each call and then make it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/replacement_file.h"

namespace {

std::vector<std::string> calls;

std::string kind_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return "unknown";
  return S_ISDIR(status.st_mode) ? "directory" : "file";
}

}  // namespace

extern "C" int fsync(int fd) {
  calls.push_back("fsync " + kind_of(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  calls.push_back("rename");
  return static_cast<int>(::syscall(SYS_rename, from, to));
}

extern "C" int sync_file_range(int fd, off_t offset, off_t bytes,
                               unsigned int flags) {
  calls.push_back("write-back " + std::to_string(offset) + "+" +
                  std::to_string(bytes) +
                  (flags == SYNC_FILE_RANGE_WRITE ? " (not waited for)"
                                                  : " (other flags)"));
  return static_cast<int>(
      ::syscall(SYS_sync_file_range, fd, offset, bytes, flags));
}

namespace {

namespace fs = std::filesystem;

TEST(Durability, WriteBackWhileWritingThenFlushRenameAndDirectoryFlush) {
  std::string pattern = (fs::temp_directory_path() / "durable-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string destination = pattern + "/client";
  std::ofstream(destination) << "old";

  constexpr off_t step = base::ReplacementFile::write_back_bytes;
  const std::string piece(base::ReplacementFile::write_buffer_bytes, 'x');
  {
    base::ReplacementFile file(destination);
    ASSERT_TRUE(file.valid());
    for (off_t written = 0; written < 2 * step + step / 2;
         written += static_cast<off_t>(piece.size()))
      ASSERT_TRUE(file.write(piece));
    calls.push_back("commit");
    ASSERT_TRUE(file.commit());
  }
  const std::vector<std::string> expected = {
      "write-back 0+" + std::to_string(step) + " (not waited for)",
      "write-back " + std::to_string(step) + "+" + std::to_string(step) +
          " (not waited for)",
      "commit",
      "fsync file",
      "rename",
      "fsync directory",
  };
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(fs::file_size(destination),
            static_cast<std::uintmax_t>(2 * step + step / 2));
  fs::remove_all(pattern);
}

}  // namespace
