// minisign's public key and signature files, read exactly as the minisign
// tool writes them. Reading checks only the form; what a signature is worth
// is decided elsewhere (local/trust/client_signature.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace local {

inline constexpr std::size_t minisign_key_id_size = 8;

// The two bytes that name the signature algorithm: Ed25519 over the file's
// BLAKE2b-512 digest, or (the legacy form) over the whole file.
inline constexpr std::string_view prehashed_algorithm = "ED";
inline constexpr std::string_view legacy_algorithm = "Ed";

// A public key line: base64 of "Ed", the key id and the Ed25519 key.
struct MinisignKey {
  std::string key_id;      // minisign_key_id_size bytes
  std::string public_key;  // ed25519_public_key_size bytes
};

std::optional<MinisignKey> read_minisign_key(std::string_view line);

// A signature file of four lines, each ended by "\n" or "\r\n" (the last may
// have no end), with no other carriage return:
//   untrusted comment: TEXT
//   base64 of ALGORITHM, key id, Ed25519 signature (of the digest or file)
//   trusted comment: TEXT
//   base64 of the Ed25519 signature of the signature and the trusted comment
struct MinisignSignature {
  std::string algorithm;  // two bytes, not checked here
  std::string key_id;
  std::string signature;
  std::string trusted_comment;  // the text after "trusted comment: "
  std::string global_signature;
};

// Nothing for any other text: a line missing or extra, a prefix missing,
// base64 that is not canonical, a decoded line of the wrong length.
std::optional<MinisignSignature> read_minisign_signature(std::string_view text);

}  // namespace local
