/*
 * Feeds each piece to whichever digests were asked for, so that one pass over the bytes serves
 * both.
 */
#include "local/trust/client_digests.h"

namespace local {

ClientDigests::ClientDigests(DigestsWanted wanted) {
  if (wanted.sha256)
    sha256_.emplace();
  if (wanted.blake2b512)
    blake2b512_.emplace();
}

void ClientDigests::update(std::string_view piece) {
  if (sha256_)
    sha256_->update(piece);
  if (blake2b512_)
    blake2b512_->update(piece);
}

ClientDigestValues ClientDigests::finish() {
  ClientDigestValues values;
  if (sha256_) {
    values.sha256_hex = sha256_->hex_digest();
    // A finished SHA-256 has 64 digits, so empty text here can only mean failure.
    values.unfinished = values.sha256_hex.empty();
  }
  if (blake2b512_) {
    values.blake2b512 = blake2b512_->finish();
    if (!values.blake2b512)
      values.unfinished = true;
  }
  return values;
}

}  // namespace local
