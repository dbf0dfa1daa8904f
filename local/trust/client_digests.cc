#include "local/trust/client_digests.h"

namespace local {

ClientDigests::ClientDigests(DigestsWanted wanted) {
  if (wanted.sha256) {
    sha256_.emplace();
    sha256_stream_.emplace(
        [this](std::string_view piece) { sha256_->update(piece); },
        [this] { return sha256_->hex_digest(); });
  }
  if (wanted.blake2b512) {
    blake2b512_.emplace();
    blake2b512_stream_.emplace(
        [this](std::string_view piece) { blake2b512_->update(piece); },
        [this] { return blake2b512_->finish().value_or(std::string()); });
  }
}

void ClientDigests::update(std::string_view piece) {
  if (sha256_stream_)
    sha256_stream_->update(piece);
  if (blake2b512_stream_)
    blake2b512_stream_->update(piece);
}

void ClientDigests::written(int fd, off_t total) {
  if (sha256_stream_)
    sha256_stream_->written(fd, total);
  if (blake2b512_stream_)
    blake2b512_stream_->written(fd, total);
}

ClientDigestValues ClientDigests::finish() {
  ClientDigestValues values;
  if (sha256_stream_) {
    values.sha256_hex = sha256_stream_->finish().value_or(std::string());
    values.unfinished = values.sha256_hex.empty();
  }
  if (blake2b512_stream_) {
    std::optional<std::string> digest = blake2b512_stream_->finish();
    if (digest && !digest->empty())
      values.blake2b512 = std::move(digest);
    else
      values.unfinished = true;
  }
  return values;
}

}  // namespace local
