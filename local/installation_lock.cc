#include "local/installation_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/guarded_path.h"

namespace local {
namespace {

constexpr mode_t others_bits = S_IRWXG | S_IRWXO;

// Whether the open `fd` is a directory that `rule` accepts.
bool is_directory_where(int fd, bool (*rule)(const struct stat&)) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && rule(status);
}

// A parent that only root can change: no one else can replace the
// directory in it.
bool is_safe_parent(int fd) {
  return is_directory_where(fd, base::changeable_by_root_alone);
}

// A directory that no one but root can open.
bool is_root_only_directory(int fd) {
  return is_directory_where(fd, [](const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & others_bits) == 0;
  });
}

// flock without waiting, resumed after signals.
int try_lock(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// What taking the lock came to.
struct Attempt {
  base::UniqueFd fd;
  InstallationLock::State state = InstallationLock::State::unavailable;
  InstallationLock::Reason reason = InstallationLock::Reason::none;
  int error = 0;
};

Attempt unavailable(InstallationLock::Reason reason, int error = 0) {
  return {base::UniqueFd(), InstallationLock::State::unavailable, reason,
          error};
}

// The directory at `path`, made when missing, when it is root's alone.
Attempt open_root_only_directory(const std::string& path) {
  using Reason = InstallationLock::Reason;
  const std::filesystem::path directory(path);
  const std::string name = directory.filename();
  const std::filesystem::path parent_path =
      directory.has_parent_path() ? directory.parent_path() : ".";
  base::UniqueFd parent(
      ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid())
    return unavailable(Reason::parent_unusable, errno);
  if (!is_safe_parent(parent.get()))
    return unavailable(Reason::parent_unusable);
  // An entry that is already there is checked below, whoever made it.
  ::mkdirat(parent.get(), name.c_str(), 0700);
  base::UniqueFd fd(::openat(parent.get(), name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    int error = errno;
    // A symbolic link (ENOTDIR with O_DIRECTORY, ELOOP without), or
    // something else that is not a directory.
    if (error == ELOOP || error == ENOTDIR)
      return unavailable(Reason::directory_unusable, error);
    return unavailable(Reason::open_failed, error);
  }
  if (!is_root_only_directory(fd.get()))
    return unavailable(Reason::directory_unusable);
  return {std::move(fd), InstallationLock::State::held, Reason::none, 0};
}

Attempt take_lock(const std::string& directory,
                  std::chrono::milliseconds wait) {
  Attempt attempt = open_root_only_directory(directory);
  if (attempt.state != InstallationLock::State::held)
    return attempt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    int error = try_lock(attempt.fd.get());
    if (error == 0)
      return attempt;
    if (error != EWOULDBLOCK)
      return unavailable(InstallationLock::Reason::lock_failed, error);
    if (std::chrono::steady_clock::now() >= deadline)
      return {base::UniqueFd(), InstallationLock::State::busy,
              InstallationLock::Reason::none, 0};
    std::this_thread::sleep_for(lock_poll_interval);
  }
}

}  // namespace

InstallationLock::InstallationLock(const std::string& directory,
                                   std::chrono::milliseconds wait) {
  Attempt attempt = take_lock(directory, wait);
  fd_ = std::move(attempt.fd);
  state_ = attempt.state;
  reason_ = attempt.reason;
  error_ = attempt.error;
}

void InstallationLock::release() {
  if (state_ != State::held)
    return;
  fd_.reset();
  state_ = State::released;
}

}  // namespace local
