#include "service/replacement_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace service {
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
  local::UniqueFd fd(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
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
      ::unlinkat(directory_fd, entry->d_name, 0);
  }
}

ReplacementFile::ReplacementFile(std::string destination)
    : destination_(std::move(destination)) {
  const std::string stem =
      split_path(destination_).directory + part_name_prefix(destination_);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string candidate = stem + random_suffix();
    int fd = ::open(candidate.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    new_file_mode);
    if (fd >= 0) {
      fd_.reset(fd);
      path_ = std::move(candidate);
      buffered_.reserve(write_buffer_bytes);
      return;
    }
    if (errno != EEXIST)
      return;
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
  if (local::write_all(fd_.get(), data))
    return true;
  fd_.reset();
  return false;
}

bool ReplacementFile::write_buffered() {
  bool written = write_through(buffered_);
  buffered_.clear();
  return written;
}

bool ReplacementFile::commit() {
  if (!valid())
    return false;
  if (!write_buffered() || ::fsync(fd_.get()) != 0 ||
      ::close(fd_.release()) != 0)
    return false;
  if (::rename(path_.c_str(), destination_.c_str()) != 0)
    return false;
  path_.clear();
  // The new content is in place; a failure to flush the directory only
  // weakens what survives a crash in the next moments.
  sync_directory(split_path(destination_).directory);
  return true;
}

}  // namespace service
