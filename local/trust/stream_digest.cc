#include "local/trust/stream_digest.h"

namespace local {

void StreamDigest::update(std::string_view piece) {
  given_ += piece.size();
  if (child_ || child_lost_)
    return;  // The child reads this piece from the file.
  update_(piece);
  digested_ += piece.size();
}

void StreamDigest::written(int fd, off_t total) {
  file_total_ = total;
  if (!child_ && !child_tried_ && !child_lost_ && digested_ >= bytes_here)
    start_child(fd);
  if (child_ && !child_->written(total)) {
    child_.reset();
    child_lost_ = true;
  }
}

// The child reads the file from where the digest here stopped.
void StreamDigest::start_child(int fd) {
  child_tried_ = true;
  if (std::optional<base::FileFollower> child = base::FileFollower::start(
          fd, static_cast<off_t>(digested_), update_, result_, child_error_))
    child_.emplace(std::move(*child));
}

std::optional<std::string> StreamDigest::finish() {
  if (child_lost_)
    return std::nullopt;
  if (!child_)
    return result_();
  std::optional<std::string> result;
  if (static_cast<std::uint64_t>(file_total_) == given_)
    result = child_->finish();
  child_.reset();
  return result;
}

}  // namespace local
