// The build settings as text in an ELF section of their own, so that any
// installer binary tells what it was built with, though -v prints the
// version alone:
//
//   readelf -p .build_settings installer
//
// or, without binutils,
//
//   tr '\0' '\n' < installer | grep -a -E '^(SERVICE_HOST|PRODUCT_KEY|INSTALLER_VERSION|CLIENT_(SHA256|SIGNING_KEYS?|SIGNED_AFTER)|INSTALL_WAIT_SECONDS)[= ]'
//
// print one NAME=VALUE string a setting, in the form of the release
// manifest's "setting" lines: SERVICE_HOST, PRODUCT_KEY, INSTALLER_VERSION,
// CLIENT_SHA256, CLIENT_SIGNING_KEYS (comma-separated), CLIENT_SIGNED_AFTER
// (empty for no floor) and INSTALL_WAIT_SECONDS; right after
// CLIENT_SIGNING_KEYS, one "CLIENT_SIGNING_KEY KEYID KEY" string a key, with
// the key id as minisign and a refusal show it. The text is made at compile
// time from the very values the installer uses. The section is loaded with
// the program (read-only data), so stripping the executable keeps it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "build_settings.h"
#include "local/trust/minisign_key_id.h"

namespace {

// Counts the bytes the text needs.
struct TextSize {
  std::size_t size = 0;
  constexpr void put(std::string_view piece) { size += piece.size(); }
  constexpr void end_string() { ++size; }
};

// Writes the text.
template <std::size_t N>
struct Text {
  std::array<char, N> bytes{};
  std::size_t at = 0;
  constexpr void put(std::string_view piece) {
    for (char c : piece) bytes[at++] = c;
  }
  constexpr void end_string() { bytes[at++] = '\0'; }
};

template <typename Out>
constexpr void put_decimal(Out& out, std::uint64_t value) {
  char digits[20]{};
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) out.put(std::string_view(&digits[--count], 1));
}

template <typename Out, typename List>
constexpr void put_joined(Out& out, const List& items) {
  std::string_view separator;
  for (std::string_view item : items) {
    out.put(separator);
    out.put(item);
    separator = ",";
  }
}

template <typename Out>
constexpr Out settings_text(Out out) {
  // An empty string first: every setting then follows a NUL byte, the
  // first one included, so that the tr recipe above finds it whatever the
  // bytes before the section are.
  out.end_string();
  out.put("SERVICE_HOST=");
  out.put(build_settings::service_host);
  out.end_string();
  out.put("PRODUCT_KEY=");
  out.put(build_settings::product_key);
  out.end_string();
  out.put("INSTALLER_VERSION=");
  out.put(build_settings::version);
  out.end_string();
  out.put("CLIENT_SHA256=");
  put_joined(out, build_settings::trusted_client_sha256);
  out.end_string();
  out.put("CLIENT_SIGNING_KEYS=");
  put_joined(out, build_settings::client_signing_keys);
  out.end_string();
  for (std::string_view key : build_settings::client_signing_keys) {
    out.put("CLIENT_SIGNING_KEY ");
    out.put(local::key_line_id(key).view());
    out.put(" ");
    out.put(key);
    out.end_string();
  }
  out.put("CLIENT_SIGNED_AFTER=");
  if (build_settings::client_signed_after) {
    put_decimal(out, *build_settings::client_signed_after);
  }
  out.end_string();
  out.put("INSTALL_WAIT_SECONDS=");
  put_decimal(out, build_settings::install_wait_seconds);
  out.end_string();
  return out;
}

constexpr std::size_t text_size = settings_text(TextSize{}).size;

[[gnu::used, gnu::section(".build_settings")]]
constexpr std::array<char, text_size> build_settings_text =
    settings_text(Text<text_size>{}).bytes;

}  // namespace
