#include "local/trust/client_digests.h"

namespace local {
namespace {

template <typename Digest>
std::optional<Digest> digest_if(bool wanted) {
  std::optional<Digest> digest;
  if (wanted)
    digest.emplace();
  return digest;
}

}  // namespace

ClientDigests::ClientDigests(DigestsWanted wanted)
    : sha256_(digest_if<Sha256>(wanted.sha256)),
      blake2b512_(digest_if<Blake2b512>(wanted.blake2b512)),
      fan_out_(consumers()) {}

std::vector<PieceFanOut::Consumer> ClientDigests::consumers() {
  std::vector<PieceFanOut::Consumer> consumers;
  if (sha256_)
    consumers.push_back(
        [this](std::string_view piece) { sha256_->update(piece); });
  if (blake2b512_)
    consumers.push_back(
        [this](std::string_view piece) { blake2b512_->update(piece); });
  return consumers;
}

ClientDigestValues ClientDigests::finish() {
  fan_out_.finish();
  ClientDigestValues values;
  if (sha256_)
    values.sha256_hex = sha256_->hex_digest();
  if (blake2b512_)
    values.blake2b512 = blake2b512_->finish();
  return values;
}

}  // namespace local
