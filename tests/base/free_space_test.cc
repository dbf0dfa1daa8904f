// What a new file may take of a file system's free space: from the side of
// a hostile download, which must leave half of root's reserve (and never
// less than the last 256 KiB), and from the side of users who have taken
// all the space they may, who must not keep root from a file that fits in
// the first half of the reserve.
#include "base/free_space.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using base::FreeSpace;

constexpr std::uint64_t block = 4096;
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

constexpr std::uint64_t blocks(std::uint64_t bytes) {
  return bytes / block;
}

TEST(FreeSpace, ANewFileTakesAtMostHalfOfRootsReserve) {
  struct Case {
    const char* what;
    FreeSpace at_start;
    FreeSpace now;
    std::uint64_t bytes;
    bool may;
  };
  // Users have taken all they may; 100 MiB of root's reserve is free.
  const FreeSpace users_full{0, blocks(100 * MiB), block};
  // 1000 MiB free to users, and a reserve of 100 MiB beside it.
  const FreeSpace room{blocks(1000 * MiB), blocks(1100 * MiB), block};
  // No reserve at all (tmpfs): 4 MiB free.
  const FreeSpace no_reserve{blocks(4 * MiB), blocks(4 * MiB), block};
  // Half of the reserve taken since the start: 50 MiB and a block left.
  const FreeSpace half_taken{0, blocks(50 * MiB) + 1, block};
  const Case cases[] = {
      {"users full: a small client still fits", users_full, users_full, 166,
       true},
      {"users full: a client of half the reserve fits", users_full, users_full,
       50 * MiB, true},
      {"users full: more than half the reserve does not", users_full,
       users_full, 50 * MiB + 1, false},
      {"room: all of the users' share and half the reserve", room, room,
       1050 * MiB, true},
      {"room: no more", room, room, 1050 * MiB + 1, false},
      {"no reserve: all but the last 256 KiB", no_reserve, no_reserve,
       4 * MiB - 256 * KiB, true},
      {"no reserve: not the last 256 KiB", no_reserve, no_reserve,
       4 * MiB - 256 * KiB + 1, false},
      {"a reserve below 512 KiB: still the last 256 KiB stay",
       FreeSpace{0, blocks(300 * KiB), block},
       FreeSpace{0, blocks(300 * KiB), block}, 44 * KiB, true},
      {"a reserve below 512 KiB: not one byte more",
       FreeSpace{0, blocks(300 * KiB), block},
       FreeSpace{0, blocks(300 * KiB), block}, 44 * KiB + 1, false},
      // What is left free is fixed at the start, not halved again at each
      // write.
      {"half the reserve taken since the start: one block more", users_full,
       half_taken, block, true},
      {"half the reserve taken since the start: not a byte past it",
       users_full, half_taken, block + 1, false},
      {"users' share reported above root's: no reserve",
       FreeSpace{blocks(8 * MiB), blocks(4 * MiB), block},
       FreeSpace{blocks(8 * MiB), blocks(4 * MiB), block},
       8 * MiB - 256 * KiB, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::may_write(c.now, base::bytes_to_leave_free(c.at_start),
                              c.bytes),
              c.may)
        << c.what;
  }
}

}  // namespace
