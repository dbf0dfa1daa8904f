#include "local/trust/client_digests.h"

#include "local/trust/evp_digest.h"

namespace local {

ClientDigests::ClientDigests(bool with_blake2b512) {
  if (with_blake2b512)
    blake2b512_.emplace();
}

void ClientDigests::update(std::string_view piece) {
  sha256_.update(piece);
  if (blake2b512_)
    blake2b512_->update(piece);
}

ClientDigestValues ClientDigests::finish() {
  ClientDigestValues values;
  values.sha256_hex = sha256_.hex_digest();
  if (blake2b512_)
    values.blake2b512 = blake2b512_->finish();
  return values;
}

std::optional<ClientDigestValues> client_digests_of_file(
    const std::string& path, bool with_blake2b512) {
  ClientDigests digests(with_blake2b512);
  if (!read_file_pieces(
          path, [&digests](std::string_view piece) { digests.update(piece); }))
    return std::nullopt;
  return digests.finish();
}

}  // namespace local
