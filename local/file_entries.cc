#include "local/file_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace local {

bool file_exists(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0)
    return true;
  return errno != ENOENT;
}

void unlink(const std::string& path) {
  if (!file_exists(path))
    return;
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0)
    return;
  if (S_ISDIR(status.st_mode))
    ::rmdir(path.c_str());
  else
    ::unlink(path.c_str());
}

}  // namespace local
