// How much of a file system's free space a new file may take.
#pragma once

#include <cstdint>
#include <optional>

namespace base {

// A file system's free space as statvfs reports it: `bavail` blocks free to
// every user, `bfree` free to root (root's reserve, where the file system
// keeps one, is the difference), blocks of `frsize` bytes.
struct FreeSpace {
  std::uint64_t bavail = 0;
  std::uint64_t bfree = 0;
  std::uint64_t frsize = 0;

  // Bytes a write by root may take.
  std::uint64_t free_bytes() const;
  // Bytes that only root may take.
  std::uint64_t reserve_bytes() const;
};

// The free space of the file system that holds the open file `fd`; nothing
// when the file system cannot say (statvfs fails, or reports no blocks at
// all, as ramfs and a tmpfs of size=0 do).
std::optional<FreeSpace> free_space_of(int fd);

// No write may leave less free than this, however the space is shared.
inline constexpr std::uint64_t kept_free_bytes = 256 * 1024;

// The free bytes that a new file must leave, fixed when it is begun from
// the space at that moment: `kept_free_bytes`, or half of what was free of
// root's reserve, whichever is more. So a new file takes all that users may
// take and at most half of root's reserve, and the last of that reserve
// never; and users who have taken all their share still leave root the
// other half of the reserve for a file that fits in it.
std::uint64_t bytes_to_leave_free(const FreeSpace& at_start);

// Whether `bytes` more may be written when the file system has `now` free
// and `to_leave` bytes are to stay free.
bool may_write(const FreeSpace& now, std::uint64_t to_leave,
               std::uint64_t bytes);

}  // namespace base
