// Opening a file by a path that no one but root can change: every directory
// on the way, every symbolic link followed and the file itself are checked
// as they are opened, so that until root changes something, the path goes
// on naming the very file opened, with the content read from it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/unique_fd.h"

namespace base {

// Whether no one but root can change the entry `status` describes: root
// owns it (or this process's own user, when that is not root), and neither
// its group nor others may write to it. For a directory that means no one
// else can add, remove or rename an entry in it, sticky or not.
bool changeable_by_root_alone(const struct stat& status);

// Why a path was not opened.
enum class GuardedPathFault {
  none,
  missing,              // A component is not there (a dangling link as well).
  unusable,             // A component could not be opened or followed (`error`:
                        // ELOOP for too many links, ENOTDIR, EACCES, ...).
  not_regular_file,     // It names a FIFO, device, socket or directory.
  file_not_root_owned,  // The file is another user's.
  file_writable_by_others,       // Its group or others may write to it.
  directory_not_root_owned,      // A directory on the way is another user's.
  directory_writable_by_others,  // Its group or others may write to it.
};

struct GuardedFile {
  GuardedPathFault fault = GuardedPathFault::none;
  int error = 0;          // errno, for unusable
  std::string where;      // The entry at fault, its links resolved.
  UniqueFd fd;            // Open for reading, when there is no fault.
  struct stat status {};  // Of `fd`.
};

// Opens the regular file that the absolute `path` names for reading, one
// component at a time from "/", never following a link by the kernel: each
// link's text is followed here, from the directory it stands in, so that
// each directory it leads through is checked as well (at most 40 links).
// Every directory on the way and the file itself must be changeable by root
// alone; the file is opened without blocking (a FIFO is refused before it
// is opened for reading, a device as well) and its rights are taken from
// the open descriptor.
GuardedFile open_guarded_file(const std::string& path);

}  // namespace base
