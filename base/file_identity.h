// Which file a descriptor or a path stands for: its device and inode.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace base {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open as `fd`; nothing when it cannot be queried.
std::optional<FileIdentity> identity_of_descriptor(int fd);

}  // namespace base
