/*
 * Judges a minisign signature file against the configured keys before any of the client's content
 * is needed. The file is parsed, its algorithm checked, its key found by id and its global
 * signature verified. Only then is the trusted comment read, because until that point nothing ties
 * its text to the key. What passes is reduced to a public key and a signature, which are checked
 * later against the digest of the content.
 */
#include "local/trust/client_signature.h"

#include <vector>

#include "base/ascii_text.h"
#include "local/trust/ed25519.h"
#include "local/trust/minisign_format.h"

namespace local {
namespace {

bool is_timestamp_token(std::string_view token) {
  return token.substr(0, timestamp_token_prefix.size()) ==
         timestamp_token_prefix;
}

// N of a timestamp token "timestamp:N" whose N is 1 to 19 decimal digits.
std::optional<std::uint64_t> timestamp_of(std::string_view token) {
  const std::string_view digits = token.substr(timestamp_token_prefix.size());
  if (digits.empty() || digits.size() > 19)
    return std::nullopt;
  std::uint64_t value = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9')
      return std::nullopt;
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so this cannot overflow.
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return value;
}

// Nothing when the trusted comment names the client and, with a floor,
// holds exactly one timestamp at or above it; else why not.
std::optional<SignatureRefusal> comment_refusal(
    std::string_view comment, const std::optional<std::uint64_t>& signed_after) {
  bool names_client = false;
  int timestamps = 0;
  std::optional<std::uint64_t> timestamp;
  for (std::string_view token : base::blank_separated_words(comment)) {
    names_client = names_client || token == signed_file_token;
    if (is_timestamp_token(token)) {
      ++timestamps;
      // A later token overwrites an earlier one, which does not matter because any count but one
      // fails the floor.
      timestamp = timestamp_of(token);
    }
  }
  if (!names_client)
    return SignatureRefusal::other_file;
  // Without a floor, timestamps are not judged, even malformed or repeated ones.
  if (!signed_after)
    return std::nullopt;
  // With a floor of 100, "timestamp:100" passes, while "timestamp:99", "timestamp:1x" or two such
  // tokens are refused.
  if (timestamps == 1 && timestamp && *timestamp >= *signed_after)
    return std::nullopt;
  return SignatureRefusal::below_floor;
}

// The configured key whose id the signature names.
std::optional<MinisignKey> key_named(const MinisignSignature& signature,
                                     std::span<const std::string_view> keys) {
  // A line that does not parse is skipped, and the first key with the id wins. The id only selects
  // a key; the signature checks do the proving.
  for (std::string_view line : keys) {
    std::optional<MinisignKey> key = read_minisign_key(line);
    if (key && key->key_id == signature.key_id)
      return key;
  }
  return std::nullopt;
}

bool global_signature_verifies(const MinisignSignature& signature,
                               const MinisignKey& key) {
  // The signed message is the file signature's bytes followed directly by the trusted comment,
  // which binds the two together.
  return ed25519_verifies(key.public_key,
                          signature.signature + signature.trusted_comment,
                          signature.global_signature);
}

}  // namespace

SignatureVerdict judge_client_signature(std::string_view signature_file,
                                        const SigningRules& rules) {
  SignatureVerdict verdict;
  std::optional<MinisignSignature> signature =
      read_minisign_signature(signature_file);
  if (!signature) {
    verdict.refusal = SignatureRefusal::not_minisign;
    return verdict;
  }
  if (signature->algorithm != prehashed_algorithm) {
    verdict.refusal = signature->algorithm == legacy_algorithm
                          ? SignatureRefusal::legacy_form
                          : SignatureRefusal::not_minisign;
    return verdict;
  }
  std::optional<MinisignKey> key = key_named(*signature, rules.keys);
  if (!key) {
    verdict.refusal = SignatureRefusal::unknown_key;
    verdict.key_id = signature->key_id;
    return verdict;
  }
  if (!global_signature_verifies(*signature, *key)) {
    verdict.refusal = SignatureRefusal::comment_changed;
    return verdict;
  }
  if (std::optional<SignatureRefusal> refusal =
          comment_refusal(signature->trusted_comment, rules.signed_after)) {
    verdict.refusal = *refusal;
    return verdict;
  }
  verdict.approved = ApprovedSignature{std::move(key->public_key),
                                       std::move(signature->signature)};
  return verdict;
}

std::optional<ApprovedSignature> approve_client_signature(
    std::string_view signature_file, const SigningRules& rules) {
  return judge_client_signature(signature_file, rules).approved;
}

bool signature_covers(const ApprovedSignature& approved,
                      std::string_view blake2b512_digest) {
  // In the prehashed form the signed message is the digest itself, so the content is not needed
  // here.
  return ed25519_verifies(approved.public_key, blake2b512_digest,
                          approved.signature);
}

}  // namespace local
