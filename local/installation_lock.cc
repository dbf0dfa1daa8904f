#include "local/installation_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace local {

InstallationLock::InstallationLock(const std::string& directory) {
  base::UniqueFd fd(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid())
    return;
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0)
    fd_ = std::move(fd);
}

}  // namespace local
