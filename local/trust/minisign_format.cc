#include "local/trust/minisign_format.h"

#include <array>

#include "local/trust/base64.h"
#include "local/trust/ed25519.h"

namespace local {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t signature_line_size =
    2 + minisign_key_id_size + ed25519_signature_size;
constexpr std::size_t key_line_size =
    2 + minisign_key_id_size + ed25519_public_key_size;
constexpr std::size_t signature_lines = 4;
// Every minisign public key line starts with these two bytes.
constexpr std::string_view key_algorithm = "Ed";

// The first `signature_lines` lines of `text`, without their ends; nothing
// when it holds more or fewer, or a carriage return that ends no line.
std::optional<std::array<std::string_view, signature_lines>> lines_of(
    std::string_view text) {
  std::array<std::string_view, signature_lines> lines;
  for (std::string_view& line : lines) {
    if (text.empty())
      return std::nullopt;
    const std::size_t end = text.find('\n');
    line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // A carriage return is part of a line end or nothing: a comment that
    // held one would read differently under the two kinds of line end.
    if (line.find('\r') != std::string_view::npos)
      return std::nullopt;
  }
  if (!text.empty())
    return std::nullopt;
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> decode_exactly(std::string_view line,
                                          std::size_t size) {
  std::optional<std::string> bytes = decode_base64(line);
  if (!bytes || bytes->size() != size)
    return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<MinisignKey> read_minisign_key(std::string_view line) {
  std::optional<std::string> bytes = decode_exactly(line, key_line_size);
  if (!bytes || std::string_view(*bytes).substr(0, 2) != key_algorithm)
    return std::nullopt;
  return MinisignKey{bytes->substr(2, minisign_key_id_size),
                     bytes->substr(2 + minisign_key_id_size)};
}

std::optional<MinisignSignature> read_minisign_signature(
    std::string_view text) {
  const auto lines = lines_of(text);
  if (!lines || !starts_with((*lines)[0], untrusted_prefix) ||
      !starts_with((*lines)[2], trusted_prefix))
    return std::nullopt;
  std::optional<std::string> signature_line =
      decode_exactly((*lines)[1], signature_line_size);
  std::optional<std::string> global_signature =
      decode_exactly((*lines)[3], ed25519_signature_size);
  if (!signature_line || !global_signature)
    return std::nullopt;
  return MinisignSignature{
      signature_line->substr(0, 2),
      signature_line->substr(2, minisign_key_id_size),
      signature_line->substr(2 + minisign_key_id_size),
      std::string((*lines)[2].substr(trusted_prefix.size())),
      std::move(*global_signature)};
}

}  // namespace local
