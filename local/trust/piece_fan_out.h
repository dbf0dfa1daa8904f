// Giving every piece of a stream to several consumers, each on a thread of
// its own beside the one that receives the stream.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/worker_thread.h"
#include "local/trust/piece_ring.h"

namespace local {

// Each consumer runs on its own base::WorkerThread, fed through one
// PieceRing, so that the giver only copies and waits only while the ring is
// full. A consumer whose thread the system refuses is called as each piece
// is given, in the giver's thread. The consumers must outlive this object.
class PieceFanOut {
 public:
  using Consumer = PieceRing::Consumer;

  explicit PieceFanOut(std::vector<Consumer> consumers);
  PieceFanOut(const PieceFanOut&) = delete;
  PieceFanOut& operator=(const PieceFanOut&) = delete;
  // Finishes, if that has not been done.
  ~PieceFanOut();

  void give(std::string_view piece);
  // Returns once every consumer has had every piece. Nothing may be given
  // after it.
  void finish();

  // The reason (errno) the system refused a consumer its thread; 0 when
  // every consumer has one.
  int thread_error() const { return thread_error_; }

 private:
  void start_threads();

  std::vector<Consumer> consumers_;
  std::vector<const Consumer*> called_inline_;
  // Only while some consumer has a thread; the threads go before it.
  std::optional<PieceRing> ring_;
  std::vector<base::WorkerThread> threads_;
  int thread_error_ = 0;
};

}  // namespace local
