/*
 * Copies each piece into a ring that the consumer threads drain, then calls the consumers left
 * without a thread directly. Closing the ring lets the readers end, so finish closes it, joins the
 * threads and only then destroys it.
 */
#include "local/trust/piece_fan_out.h"

#include <utility>

namespace local {

PieceFanOut::PieceFanOut(std::vector<Consumer> consumers)
    : consumers_(std::move(consumers)) {
  if (!consumers_.empty())
    start_threads();
}

PieceFanOut::~PieceFanOut() {
  finish();
}

void PieceFanOut::start_threads() {
  ring_.emplace(consumers_.size());
  threads_.reserve(consumers_.size());
  for (std::size_t reader = 0; reader < consumers_.size(); ++reader) {
    int error = 0;
    std::optional<base::WorkerThread> thread = base::WorkerThread::start(
        [this, reader] { ring_->read_all(reader, consumers_[reader]); }, error);
    if (thread) {
      threads_.push_back(std::move(*thread));
      continue;
    }
    // Otherwise this reader's count would stay at 0 and the writer would wait forever once 4 slots
    // were handed over.
    ring_->retire(reader);
    called_inline_.push_back(&consumers_[reader]);
    if (thread_error_ == 0)
      thread_error_ = error;
  }
  if (threads_.empty())
    ring_.reset();
}

void PieceFanOut::give(std::string_view piece) {
  if (ring_)
    ring_->write(piece);
  for (const Consumer* consumer : called_inline_) (*consumer)(piece);
}

void PieceFanOut::finish() {
  if (!ring_)
    return;
  ring_->close();
  threads_.clear();  // Joins them.
  ring_.reset();
}

}  // namespace local
