// The digests that decide whether a client is trusted, computed together in
// one pass over its bytes; past the first MiB of a download, each in a child
// process that reads the new file beside the download (StreamDigest).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "local/trust/blake2b.h"
#include "local/trust/sha256.h"
#include "local/trust/stream_digest.h"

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
  // A digest asked for is missing: the installer could not finish it.
  bool unfinished = false;
};

// A digest whose child process was lost is missing from the values (an
// empty SHA-256, no BLAKE2b-512, `unfinished`): nothing it would vouch for
// is trusted, and the reason is the installer's, not the file's.
class ClientDigests {
 public:
  explicit ClientDigests(DigestsWanted wanted);
  // Each stream digest refers to the digest state held here.
  ClientDigests(const ClientDigests&) = delete;
  ClientDigests& operator=(const ClientDigests&) = delete;

  void update(std::string_view piece);
  // The file the bytes are written to, `fd`, holds the first `total` now:
  // past the first MiB the digests are carried on by children reading it.
  void written(int fd, off_t total);
  // Ends the computation.
  ClientDigestValues finish();

 private:
  std::optional<Sha256> sha256_;
  std::optional<Blake2b512> blake2b512_;
  // Declared after the states they feed.
  std::optional<StreamDigest> sha256_stream_;
  std::optional<StreamDigest> blake2b512_stream_;
};

}  // namespace local
