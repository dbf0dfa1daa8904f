// Whether a minisign signature fetched beside the client vouches for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fixed_names.h"

namespace local {

// A signature body longer than this is no signature.
inline constexpr std::size_t max_signature_bytes = 4096;

// The trusted comment must hold this token, so that another file signed
// with the same key cannot pass for the client.
inline constexpr std::string_view file_token_prefix = "file:";
// "file:tallowickvrl".
inline constexpr std::string_view signed_file_token =
    base::Joined<file_token_prefix, base::client_name>::value;
inline constexpr std::string_view timestamp_token_prefix = "timestamp:";

struct SigningRules {
  // minisign public key lines (base64), the keys whose signatures count.
  std::span<const std::string_view> keys;
  // When set, the trusted comment must carry one token "timestamp:N" with N
  // at least this.
  std::optional<std::uint64_t> signed_after;
};

// A signature that passed every check that needs no file: the prehashed
// form, by a key of the rules, its global signature valid, its trusted
// comment naming the client and, when the rules set a floor, a timestamp at
// or above it.
struct ApprovedSignature {
  std::string public_key;
  std::string signature;  // of the file's BLAKE2b-512 digest
};

std::optional<ApprovedSignature> approve_client_signature(
    std::string_view signature_file, const SigningRules& rules);

// Whether `approved` signs the content whose BLAKE2b-512 digest (raw bytes)
// is `blake2b512_digest`.
bool signature_covers(const ApprovedSignature& approved,
                      std::string_view blake2b512_digest);

}  // namespace local
