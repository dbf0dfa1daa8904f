// The digests that decide whether a client is trusted, computed together in
// one pass over its bytes, as a download writes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local/trust/blake2b.h"
#include "local/trust/sha256.h"

namespace local {

// Which digests to compute: only those that can decide something.
struct DigestsWanted {
  bool sha256 = false;      // there is a list of trusted digests
  bool blake2b512 = false;  // a signature was approved
};

struct ClientDigestValues {
  std::string sha256_hex;  // empty when not asked for, or libcrypto failed
  // Raw bytes; only when asked for, nothing as well when libcrypto failed.
  std::optional<std::string> blake2b512;
  // A digest asked for is missing: the installer could not finish it.
  bool unfinished = false;
};

// A digest that its library could not finish is missing from the values
// (an empty SHA-256, no BLAKE2b-512, `unfinished`): nothing it would vouch
// for is trusted, and the reason is the installer's, not the file's.
class ClientDigests {
 public:
  explicit ClientDigests(DigestsWanted wanted);
  ClientDigests(const ClientDigests&) = delete;
  ClientDigests& operator=(const ClientDigests&) = delete;

  void update(std::string_view piece);
  // Ends the computation.
  ClientDigestValues finish();

 private:
  std::optional<Sha256> sha256_;
  std::optional<Blake2b512> blake2b512_;
};

}  // namespace local
