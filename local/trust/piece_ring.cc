#include "local/trust/piece_ring.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace local {
namespace {

// A retired reader has, in effect, taken every slot there will be.
constexpr std::uint64_t every_slot = std::numeric_limits<std::uint64_t>::max();

}  // namespace

PieceRing::PieceRing(std::size_t readers)
    // Not zeroed: a slot's pages are touched only once bytes are copied in.
    : bytes_(std::make_unique_for_overwrite<char[]>(slot_count * slot_bytes)),
      taken_(readers, 0) {}

char* PieceRing::slot(std::uint64_t number) const {
  return bytes_.get() + (number % slot_count) * slot_bytes;
}

void PieceRing::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (filling_ == 0) {
      std::unique_lock lock(mutex_);
      wait_for_free_slot(lock);
    }
    // Only the writer touches the slot being filled until it is handed over.
    const std::size_t count = std::min(bytes.size(), slot_bytes - filling_);
    std::memcpy(slot(handed_over_) + filling_, bytes.data(), count);
    filling_ += count;
    bytes.remove_prefix(count);
    if (filling_ == slot_bytes)
      hand_over_filled_slot();
  }
}

void PieceRing::close() {
  if (filling_ > 0)
    hand_over_filled_slot();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  handed_over_or_closed_.notify_all();
}

void PieceRing::wait_for_free_slot(std::unique_lock<std::mutex>& lock) {
  slot_taken_.wait(lock, [this] {
    const std::uint64_t slowest =
        *std::min_element(taken_.begin(), taken_.end());
    return slowest == every_slot || handed_over_ - slowest < slot_count;
  });
}

void PieceRing::hand_over_filled_slot() {
  {
    std::lock_guard lock(mutex_);
    sizes_[handed_over_ % slot_count] = filling_;
    ++handed_over_;
  }
  filling_ = 0;
  handed_over_or_closed_.notify_all();
}

void PieceRing::read_all(std::size_t reader, const Consumer& consume) {
  std::unique_lock lock(mutex_);
  while (true) {
    const std::uint64_t next = taken_[reader];
    handed_over_or_closed_.wait(lock,
                                [&] { return next < handed_over_ || closed_; });
    if (next == handed_over_)
      return;  // Closed, and every slot taken.
    const std::size_t size = sizes_[next % slot_count];
    lock.unlock();
    // The writer leaves this slot alone until this reader has taken it.
    consume(std::string_view(slot(next), size));
    lock.lock();
    taken_[reader] = next + 1;
    slot_taken_.notify_one();
  }
}

void PieceRing::retire(std::size_t reader) {
  {
    std::lock_guard lock(mutex_);
    taken_[reader] = every_slot;
  }
  slot_taken_.notify_one();
}

}  // namespace local
