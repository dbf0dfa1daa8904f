// The digests that decide whether a client is trusted, computed together in
// one pass over its bytes, each on a thread of its own beside the download.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/trust/blake2b.h"
#include "local/trust/piece_fan_out.h"
#include "local/trust/sha256.h"

namespace local {

// Which digests to compute: only those that can decide something.
struct DigestsWanted {
  bool sha256 = false;      // there is a list of trusted digests
  bool blake2b512 = false;  // a signature was approved
};

struct ClientDigestValues {
  std::string sha256_hex;  // empty when not asked for, or libcrypto failed
  // Raw bytes; only when asked for, nothing as well when libsodium failed.
  std::optional<std::string> blake2b512;
};

// Each digest runs on its own thread, fed through a small ring of slots;
// where the system refuses that thread, it is computed as each piece is
// given.
class ClientDigests {
 public:
  explicit ClientDigests(DigestsWanted wanted);
  void update(std::string_view piece) { fan_out_.give(piece); }
  // Ends the computation.
  ClientDigestValues finish();

  // Why a digest is computed inline (errno of the refused thread); 0 when
  // each has its thread.
  int thread_error() const { return fan_out_.thread_error(); }

 private:
  std::vector<PieceFanOut::Consumer> consumers();

  std::optional<Sha256> sha256_;
  std::optional<Blake2b512> blake2b512_;
  // Last, so that its threads end before the digests they feed go.
  PieceFanOut fan_out_;
};

}  // namespace local
