// A bounded ring of fixed slots through which one thread hands a stream of
// bytes to several readers, each on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace local {

// The writer copies the stream into the slots in turn and hands a slot over
// once it is full (the last one at close). Every reader takes every slot, in
// order; a slot is filled again only when each reader is done with it, so
// the writer waits only while every slot still holds bytes some reader has
// not taken. The slots are made once, with the ring.
class PieceRing {
 public:
  static constexpr std::size_t slot_count = 4;
  static constexpr std::size_t slot_bytes = 128 * 1024;

  using Consumer = std::function<void(std::string_view)>;

  explicit PieceRing(std::size_t readers);
  PieceRing(const PieceRing&) = delete;
  PieceRing& operator=(const PieceRing&) = delete;

  // The writer's side: copies `bytes` in, waiting for a free slot whenever
  // the one it fills is full.
  void write(std::string_view bytes);
  // Hands over the slot filled so far and tells every reader the stream has
  // ended. Nothing may be written after it.
  void close();

  // A reader's side: gives `consume` the content of every slot in order,
  // and returns once the ring is closed and `reader` has taken them all.
  void read_all(std::size_t reader, const Consumer& consume);
  // `reader` will never read (its thread did not start): the slots no
  // longer wait for it.
  void retire(std::size_t reader);

 private:
  char* slot(std::uint64_t number) const;
  // Waits, under `lock`, until the slot numbered `handed_over_` is free.
  void wait_for_free_slot(std::unique_lock<std::mutex>& lock);
  void hand_over_filled_slot();

  std::unique_ptr<char[]> bytes_;
  std::size_t filling_ = 0;  // bytes in the slot the writer fills; its own

  std::mutex mutex_;
  std::condition_variable handed_over_or_closed_;
  std::condition_variable slot_taken_;
  // Guarded by `mutex_`. Slots are numbered from 0 in the order they are
  // handed over; slot n lives at n % slot_count.
  std::uint64_t handed_over_ = 0;
  std::size_t sizes_[slot_count] = {};
  std::vector<std::uint64_t> taken_;  // per reader, how many slots it took
  bool closed_ = false;
};

}  // namespace local
