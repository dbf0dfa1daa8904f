#include "base/free_space.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace base {

namespace {

// A file system without block counts (ramfs, tmpfs with size=0, a FUSE file
// system that answers no statfs of its own) reports no blocks at all, free
// or taken: it cannot say what is free, which is not to say it is full.
bool reports_space(const struct statvfs& space) {
  return space.f_frsize != 0 && space.f_blocks != 0;
}

}  // namespace

std::uint64_t FreeSpace::free_bytes() const {
  // Some file systems report more free to users than to root.
  return std::max(bfree, bavail) * frsize;
}

std::uint64_t FreeSpace::reserve_bytes() const {
  // Unsigned, so the difference would wrap where `bavail` exceeds `bfree`.
  return bfree > bavail ? (bfree - bavail) * frsize : 0;
}

std::optional<FreeSpace> free_space_of(int fd) {
  struct statvfs space {};
  if (::fstatvfs(fd, &space) != 0 || !reports_space(space))
    return std::nullopt;
  return FreeSpace{space.f_bavail, space.f_bfree, space.f_frsize};
}

std::uint64_t bytes_to_leave_free(const FreeSpace& at_start) {
  // A 1 MiB reserve gives 512 KiB; no reserve gives 256 KiB.
  return std::max(kept_free_bytes, at_start.reserve_bytes() / 2);
}

bool may_write(const FreeSpace& now, std::uint64_t to_leave,
               std::uint64_t bytes) {
  const std::uint64_t free = now.free_bytes();
  // The first test keeps the subtraction from wrapping.
  return free >= to_leave && bytes <= free - to_leave;
}

}  // namespace base
