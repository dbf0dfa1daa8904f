#include "local/trust/stream_digest.h"

namespace local {

void StreamDigest::update(std::string_view piece) {
  if (given_ >= bytes_here && !child_tried_)
    start_child();
  given_ += piece.size();
  if (!child_) {
    if (!child_lost_)
      update_(piece);
    return;
  }
  if (!child_->give(piece)) {
    child_.reset();
    child_lost_ = true;
  }
}

void StreamDigest::start_child() {
  child_tried_ = true;
  if (std::optional<base::ChildConsumer> child =
          base::ChildConsumer::start(update_, result_, child_error_))
    child_.emplace(std::move(*child));
}

std::optional<std::string> StreamDigest::finish() {
  if (child_lost_)
    return std::nullopt;
  if (!child_)
    return result_();
  std::optional<std::string> result = child_->finish();
  child_.reset();
  return result;
}

}  // namespace local
