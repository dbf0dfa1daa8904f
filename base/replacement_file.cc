#include "base/replacement_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace base {
namespace {

struct Split {
  std::string directory;  // Ends with "/".
  std::string name;
};

Split split_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return {"./", std::string(path)};
  return {std::string(path.substr(0, slash + 1)),
          std::string(path.substr(slash + 1))};
}

std::string random_suffix() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value)
    value = static_cast<std::uint64_t>(getpid()) << 20 ^
            static_cast<std::uint64_t>(time(nullptr));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(value));
  return text;
}

bool sync_directory(const std::string& directory) {
  UniqueFd fd(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// Whether `path` still names the file open as `fd`.
bool still_named(int fd, const std::string& path) {
  struct stat ours {};
  struct stat named {};
  return ::fstat(fd, &ours) == 0 && ::stat(path.c_str(), &named) == 0 &&
         ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
}

// Locks the new file at `path`, open as `fd`, for as long as it is open, so
// that another run's clean-up leaves it alone. That clean-up may have taken
// it for a leftover in the moment before the lock: then it holds the lock or
// has removed the file, and false tells the caller to make another. Where
// the file system has no locks, the file goes on unlocked.
bool lock_as_ours(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return false;
  return still_named(fd, path);
}

// Removes the part file `name` unless it is in use, or not a regular file.
bool remove_if_unused(int directory_fd, const char* name) {
  UniqueFd part(::openat(
      directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!part.valid() || ::fstat(part.get(), &status) != 0 ||
      !S_ISREG(status.st_mode))
    return false;
  // Its writer holds the lock until the file is renamed or removed (where
  // the file system has locks at all).
  if (::flock(part.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return false;
  return ::unlinkat(directory_fd, name, 0) == 0;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::string part_name_prefix(std::string_view destination) {
  return "." + split_path(destination).name + ".part-";
}

bool is_regular_file_entry(int directory_fd, const char* name,
                           unsigned char entry_type) {
  if (entry_type != DT_UNKNOWN)
    return entry_type == DT_REG;
  // Some file systems leave the type out of their directory entries.
  struct stat status {};
  return ::fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode);
}

void remove_leftover_parts(std::string_view destination) {
  const Split split = split_path(destination);
  const std::string prefix = part_name_prefix(destination);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(split.directory.c_str()));
  if (!dir)
    return;
  const int directory_fd = dirfd(dir.get());
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.starts_with(prefix) &&
        is_regular_file_entry(directory_fd, entry->d_name, entry->d_type))
      remove_if_unused(directory_fd, entry->d_name);
  }
}

ReplacementFile::ReplacementFile(std::string destination)
    : destination_(std::move(destination)) {
  const std::string stem =
      split_path(destination_).directory + part_name_prefix(destination_);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string candidate = stem + random_suffix();
    UniqueFd fd(::open(
        candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
        new_file_mode));
    if (!fd.valid()) {
      if (errno != EEXIST)
        return;
      continue;
    }
    if (lock_as_ours(fd.get(), candidate)) {
      identity_ = base::identity_of_descriptor(fd.get());
      fd_ = std::move(fd);
      path_ = std::move(candidate);
      buffered_.reserve(write_buffer_bytes);
      return;
    }
  }
}

ReplacementFile::~ReplacementFile() {
  if (!path_.empty())
    ::unlink(path_.c_str());
}

bool ReplacementFile::write(std::string_view data) {
  if (!valid())
    return false;
  if (buffered_.size() + data.size() > write_buffer_bytes && !write_buffered())
    return false;
  if (data.size() >= write_buffer_bytes)
    return write_through(data);
  buffered_.append(data);
  return true;
}

bool ReplacementFile::write_through(std::string_view data) {
  if (!base::write_all(fd_.get(), data)) {
    fd_.reset();
    return false;
  }
  written_ += static_cast<off_t>(data.size());
  if (written_ - write_back_started_ >= write_back_bytes)
    start_write_back();
  return true;
}

// Starts the write-back of what was written since the last call and does
// not wait for it. Where the call is missing or refused the flush in
// `commit` does all of the work, as it would have anyway.
void ReplacementFile::start_write_back() {
  ::sync_file_range(fd_.get(), write_back_started_,
                    written_ - write_back_started_, SYNC_FILE_RANGE_WRITE);
  write_back_started_ = written_;
}

bool ReplacementFile::write_buffered() {
  bool written = write_through(buffered_);
  buffered_.clear();
  return written;
}

bool ReplacementFile::commit() {
  if (!valid())
    return false;
  if (!write_buffered() || ::fsync(fd_.get()) != 0)
    return false;
  // Still open, and so still locked against another run's clean-up, while
  // it is renamed.
  if (::rename(path_.c_str(), destination_.c_str()) != 0)
    return false;
  path_.clear();
  fd_.reset();
  // The new content is in place; a failure to flush the directory only
  // weakens what survives a crash in the next moments.
  sync_directory(split_path(destination_).directory);
  return true;
}

}  // namespace base
