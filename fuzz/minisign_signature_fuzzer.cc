// Arbitrary bytes as a signature file, and as base64 text. Whatever the
// bytes, reading ends in a signature or in nothing; the checks below trap
// when an outcome breaks the reading rules.
//
// A signature read has fields of the sizes the format fixes, and a trusted
// comment of one line without carriage returns; written out again in the
// format's own shape it reads as the same fields. Base64 that decodes is canonical: encoding the bytes
// again gives the very text. Judging the signature against a key (all
// zero: a point of small order, under which no signature verifies) never
// accepts it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local/trust/base64.h"
#include "local/trust/client_signature.h"
#include "local/trust/minisign_format.h"

namespace {

void require(bool condition) {
  if (!condition)
    __builtin_trap();
}

void check_base64(std::string_view text) {
  const std::optional<std::string> bytes = local::decode_base64(text);
  if (bytes)
    require(local::encode_base64(*bytes) == text);
}

std::string written_out(const local::MinisignSignature& signature) {
  return "untrusted comment: fuzz\n" +
         local::encode_base64(signature.algorithm + signature.key_id +
                       signature.signature) +
         "\ntrusted comment: " + signature.trusted_comment + "\n" +
         local::encode_base64(signature.global_signature) + "\n";
}

void check_signature(std::string_view text) {
  const std::optional<local::MinisignSignature> signature =
      local::read_minisign_signature(text);
  if (!signature)
    return;
  require(signature->algorithm.size() == 2);
  require(signature->key_id.size() == local::minisign_key_id_size);
  require(signature->signature.size() == 64);
  require(signature->global_signature.size() == 64);
  require(signature->trusted_comment.find_first_of("\r\n") ==
          std::string::npos);

  const std::optional<local::MinisignSignature> again =
      local::read_minisign_signature(written_out(*signature));
  require(again.has_value());
  require(again->algorithm == signature->algorithm);
  require(again->key_id == signature->key_id);
  require(again->signature == signature->signature);
  require(again->trusted_comment == signature->trusted_comment);
  require(again->global_signature == signature->global_signature);

  // The key line of a key with the signature's id and an all-zero key.
  const std::string key_line =
      local::encode_base64("Ed" + signature->key_id + std::string(32, '\0'));
  const std::string_view keys[] = {key_line};
  require(!local::approve_client_signature(text, {keys, std::nullopt}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_base64(text);
  check_signature(text);
  return 0;
}
