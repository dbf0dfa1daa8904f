#include "local/trust/blake2b.h"

namespace local {

Blake2b512::Blake2b512() {
  // Initialising is what selects the vectorised form; it can be repeated.
  failed_ = sodium_init() < 0 ||
            crypto_generichash_init(&state_, nullptr, 0, blake2b512_size) != 0;
}

void Blake2b512::update(std::string_view piece) {
  if (failed_)
    return;
  failed_ = crypto_generichash_update(
                &state_, reinterpret_cast<const unsigned char*>(piece.data()),
                piece.size()) != 0;
}

std::optional<std::string> Blake2b512::finish() {
  unsigned char digest[blake2b512_size];
  const bool finished =
      !failed_ &&
      crypto_generichash_final(&state_, digest, sizeof digest) == 0;
  failed_ = true;  // The state is spent.
  sodium_memzero(&state_, sizeof state_);
  if (!finished)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace local
