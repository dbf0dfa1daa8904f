/*
 * Asks the open descriptor, not a path, so a rename cannot change the answer.
 */
#include "base/file_identity.h"

#include <sys/stat.h>

namespace base {

std::optional<FileIdentity> identity_of_descriptor(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

}  // namespace base
