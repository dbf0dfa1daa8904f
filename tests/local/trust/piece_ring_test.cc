// The ring between the download and the digest threads: a slow reader gets
// every byte in order while the writer runs ahead by at most the ring, and a
// reader that never started holds nothing up.
#include "local/trust/piece_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/local/process/byte_pattern.h"

namespace {

constexpr std::size_t slot = local::PieceRing::slot_bytes;
constexpr std::size_t ring = slot * local::PieceRing::slot_count;

TEST(PieceRing, ASlowReaderGetsEveryByteAndTheWriterRunsAheadByTheRingAtMost) {
  const std::string bytes = tests::byte_pattern(5 * 1024 * 1024 + 3);
  constexpr std::size_t piece = 10007;
  local::PieceRing pieces(2);
  pieces.retire(1);  // as when its thread could not be started

  std::atomic<std::size_t> written = 0;
  std::string read;
  std::size_t largest_lead = 0;
  std::size_t slots = 0;
  std::thread reader([&] {
    pieces.read_all(0, [&](std::string_view slot_bytes) {
      // Now and then slower than the writer, so that the ring fills.
      if (++slots % 8 == 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      largest_lead = std::max(largest_lead, written.load() - read.size());
      read.append(slot_bytes);
    });
  });
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    pieces.write(std::string_view(bytes).substr(at, piece));
    written = std::min(at + piece, bytes.size());
  }
  pieces.close();
  reader.join();

  EXPECT_TRUE(read == bytes)
      << read.size() << " bytes read of " << bytes.size();
  EXPECT_LE(largest_lead, ring);
  // While the reader slept, the writer filled every other slot and the
  // next piece waited for the one being read.
  EXPECT_GE(largest_lead, ring - piece);
}

}  // namespace
