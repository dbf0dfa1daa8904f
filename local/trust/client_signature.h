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

// Why a signature counts for nothing.
enum class SignatureRefusal {
  not_fetched,      // No signature came: missing, not 200, broken off, too long.
  not_minisign,     // Not a minisign signature file.
  legacy_form,      // Ed25519 over the whole file, which cannot be checked
                    // while the body streams in.
  unknown_key,      // Made by a key that is not configured.
  comment_changed,  // The global signature does not verify: the trusted
                    // comment was changed after signing.
  other_file,       // The trusted comment does not name the client.
  below_floor,      // No single timestamp at or above the floor: possibly an
                    // old build rolled back.
  other_content,    // It does not sign this content (the client was altered).
};

// What a signature file is worth: approved, or refused with the reason
// (and, for an unknown key, the key id it names, raw bytes).
struct SignatureVerdict {
  std::optional<ApprovedSignature> approved;
  SignatureRefusal refusal = SignatureRefusal::not_fetched;
  std::string key_id;
};

SignatureVerdict judge_client_signature(std::string_view signature_file,
                                        const SigningRules& rules);

// The approved signature alone.
std::optional<ApprovedSignature> approve_client_signature(
    std::string_view signature_file, const SigningRules& rules);

// Whether `approved` signs the content whose BLAKE2b-512 digest (raw bytes)
// is `blake2b512_digest`.
bool signature_covers(const ApprovedSignature& approved,
                      std::string_view blake2b512_digest);

}  // namespace local
