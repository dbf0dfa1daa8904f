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

#include "base/signal_mask.h"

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
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  UniqueFd part(::openat(directory_fd, name,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

// The errors with which a file system (or an older kernel) refuses unnamed
// files; a named part file serves there instead.
bool refuses_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL ||
         error == ENOSYS;
}

std::string proc_fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Gives the unnamed file open as `fd` the name `path`.
int link_unnamed(int fd, bool by_descriptor, const char* path) {
  if (by_descriptor)
    return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
  return ::linkat(AT_FDCWD, proc_fd_path(fd).c_str(), AT_FDCWD, path,
                  AT_SYMLINK_FOLLOW);
}

// How the unnamed file open as `fd` can later be named in `directory`, if
// at all: true by its descriptor, false through /proc. Each way is tried
// with the directory's own "." as the new name, which always exists: EEXIST
// says that the file was found and only the name stood in the way, so
// nothing is linked by asking.
std::optional<bool> naming_for(int fd, const std::string& directory) {
  const std::string taken = directory + ".";
  if (link_unnamed(fd, true, taken.c_str()) != 0 && errno == EEXIST)
    return true;
  if (link_unnamed(fd, false, taken.c_str()) != 0 && errno == EEXIST)
    return false;
  return std::nullopt;
}

// The file-creation mask, left as it was. The installer has one thread
// here, so that no file is made meanwhile under the mask of 0.
mode_t file_creation_mask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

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
  UniqueDir dir(::opendir(split.directory.c_str()));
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
  const std::string directory = split_path(destination_).directory;
  if (!open_unnamed(directory))
    open_named(directory);
  if (valid()) {
    identity_ = identity_of_descriptor(fd_.get());
    write_back_ = WriteBackSteps(fd_.get());
    committed_mode_ = committed_mode & ~file_creation_mask();
    if (std::optional<FreeSpace> space = free_space_of(fd_.get()))
      to_leave_free_ = bytes_to_leave_free(*space);
    buffered_.reserve(write_buffer_bytes);
  }
}

// An unnamed file in `directory`, kept only when it can be named later: by
// its descriptor (AT_EMPTY_PATH, which older kernels grant only with
// CAP_DAC_READ_SEARCH) or through /proc/self/fd. Locked, so that in the
// moment between its naming and its rename another run's clean-up leaves it
// alone. False when a named part file is to be tried instead.
bool ReplacementFile::open_unnamed(const std::string& directory) {
  UniqueFd fd(
      ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, writing_mode));
  if (!fd.valid()) {
    if (refuses_unnamed_files(errno))
      return false;
    error_ = ReplacementError{ReplacementStep::create, errno};
    return true;
  }
  std::optional<bool> by_descriptor = naming_for(fd.get(), directory);
  if (!by_descriptor)
    return false;
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  name_by_descriptor_ = *by_descriptor;
  kind_ = Kind::unnamed;
  fd_ = std::move(fd);
  return true;
}

void ReplacementFile::open_named(const std::string& directory) {
  const std::string stem = directory + part_name_prefix(destination_);
  kind_ = Kind::named;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string candidate = stem + random_suffix();
    UniqueFd fd(::open(candidate.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       writing_mode));
    if (!fd.valid()) {
      if (errno != EEXIST)
        break;
      continue;
    }
    if (lock_as_ours(fd.get(), candidate)) {
      fd_ = std::move(fd);
      path_ = std::move(candidate);
      return;
    }
  }
  error_ = ReplacementError{ReplacementStep::create, errno};
}

ReplacementFile::~ReplacementFile() {
  if (!path_.empty())
    ::unlink(path_.c_str());
}

void ReplacementFile::follow_with(WriteFollower* follower) {
  follower_ = follower;
  write_back_elsewhere_ = write_back_elsewhere_ || follower != nullptr;
}

bool ReplacementFile::write(std::string_view data) {
  if (!valid())
    return false;
  if (follower_ != nullptr)
    return write_gathered(data);
  if (buffered_.size() + data.size() > write_buffer_bytes && !write_buffered())
    return false;
  if (data.size() >= write_buffer_bytes)
    return write_through(data);
  buffered_.append(data);
  return true;
}

// Fills the buffer, and writes it out and hands it on each time it is
// full: the follower is never given a caller's memory, only the file's own
// buffers, which the file does not touch again until they come back.
bool ReplacementFile::write_gathered(std::string_view data) {
  while (!data.empty()) {
    const std::string_view part =
        data.substr(0, write_buffer_bytes - buffered_.size());
    buffered_.append(part);
    data.remove_prefix(part.size());
    if (buffered_.size() == write_buffer_bytes && !write_buffered())
      return false;
  }
  return true;
}

bool ReplacementFile::write_through(std::string_view data) {
  if (!leaves_free_space(data.size())) {
    fail(ReplacementStep::no_space, 0);
    return false;
  }
  if (!write_all(fd_.get(), data)) {
    fail(ReplacementStep::write, errno);
    return false;
  }
  written_ += static_cast<off_t>(data.size());
  if (!write_back_elsewhere_)
    write_back_.reached(written_);
  return true;
}

// Whether `bytes` more leave free what this file is to leave. Where the
// file system cannot say, the write goes ahead.
bool ReplacementFile::leaves_free_space(std::size_t bytes) {
  if (bytes == 0 || !to_leave_free_)
    return true;
  std::optional<FreeSpace> now = free_space_of(fd_.get());
  return !now || may_write(*now, *to_leave_free_, bytes);
}

bool ReplacementFile::finish_writing() {
  if (!valid() || !write_buffered())
    return false;
  if (!write_back_elsewhere_)
    write_back_.finish(written_);
  return true;
}

bool ReplacementFile::write_buffered() {
  if (buffered_.empty())
    return valid();
  const bool written = write_through(buffered_);
  if (written && follower_ != nullptr)
    buffered_ = follower_->exchange(std::move(buffered_), written_);
  else
    buffered_.clear();
  return written;
}

bool ReplacementFile::read_back(
    const std::function<void(std::string_view)>& sink) {
  if (!valid()) {
    errno = error_ ? error_->error : EBADF;
    return false;
  }
  if (!write_buffered()) {
    errno = error_->step == ReplacementStep::no_space ? ENOSPC : error_->error;
    return false;
  }
  // The write buffer is empty now: it holds each piece read.
  buffered_.resize(write_buffer_bytes);
  for (off_t at = 0; at < written_;) {
    const ssize_t got =
        ::pread(fd_.get(), buffered_.data(), buffered_.size(), at);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      if (got == 0)
        errno = EIO;  // The file is shorter than what was written to it.
      buffered_.clear();
      return false;
    }
    sink(std::string_view(buffered_.data(), static_cast<std::size_t>(got)));
    at += got;
  }
  buffered_.clear();
  return true;
}

// Notes why, and drops the new file: an unnamed one is gone with its
// descriptor, a named one is removed.
ReplacementResult ReplacementFile::fail(ReplacementStep step, int error) {
  error_ = ReplacementError{step, error};
  fd_.reset();
  if (!path_.empty())
    ::unlink(path_.c_str());
  path_.clear();
  return {error_};
}

// Links the complete unnamed file into the directory under a fresh part
// name, which it keeps only until the rename.
std::optional<ReplacementError> ReplacementFile::give_name() {
  const std::string stem =
      split_path(destination_).directory + part_name_prefix(destination_);
  int error = EEXIST;
  for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
    std::string candidate = stem + random_suffix();
    if (link_unnamed(fd_.get(), name_by_descriptor_, candidate.c_str()) == 0) {
      path_ = std::move(candidate);
      return std::nullopt;
    }
    error = errno;
  }
  return ReplacementError{ReplacementStep::name, error};
}

ReplacementResult ReplacementFile::commit() {
  if (!valid())
    return {error_ ? error_ : ReplacementError{ReplacementStep::write, EBADF}};
  if (!write_buffered())
    return {error_};
  if (::fchmod(fd_.get(), committed_mode_) != 0)
    return fail(ReplacementStep::mode, errno);
  if (::fsync(fd_.get()) != 0)
    return fail(ReplacementStep::flush, errno);
  if (std::optional<ReplacementError> unplaced = name_and_rename())
    return fail(unplaced->step, unplaced->error);
  fd_.reset();
  // The new content is in place; a failure to flush the directory only
  // weakens what survives a crash in the next moments.
  sync_directory(split_path(destination_).directory);
  return {};
}

// Gives an unnamed file its part name and renames the file over the
// destination. A signal that comes meanwhile waits until the rename is done
// (or has failed, and the part name is gone again), so that it never leaves
// the part name behind; only SIGKILL, which cannot wait, still can, and the
// next run clears that away.
std::optional<ReplacementError> ReplacementFile::name_and_rename() {
  AllSignalsBlocked blocked;
  if (kind_ == Kind::unnamed) {
    if (std::optional<ReplacementError> unnamed = give_name())
      return unnamed;
  }
  // Still open, and so still locked against another run's clean-up, while
  // it is renamed.
  if (::rename(path_.c_str(), destination_.c_str()) != 0) {
    const ReplacementError error{ReplacementStep::rename, errno};
    ::unlink(path_.c_str());
    path_.clear();
    return error;
  }
  path_.clear();
  return std::nullopt;
}

}  // namespace base
