// The names the design fixes for the client and where it goes, each written
// once; the texts built from them are joined at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace base {

// The concatenation of `Parts`, as a string_view into a static array.
template <const std::string_view&... Parts>
struct Joined {
 private:
  static constexpr std::size_t size = (Parts.size() + ... + 0);
  static constexpr std::array<char, size + 1> text = [] {
    std::array<char, size + 1> joined{};
    std::size_t at = 0;
    for (std::string_view part : {Parts...})
      for (char c : part) joined[at++] = c;
    return joined;
  }();

 public:
  static constexpr std::string_view value{text.data(), size};
};

inline constexpr std::string_view client_name_stem = "tallowick";
// The alias name's suffix, and the last part of the client's own name.
inline constexpr std::string_view alias_suffix = "vrl";
// The client's own command name: "tallowickvrl".
inline constexpr std::string_view client_name =
    Joined<client_name_stem, alias_suffix>::value;

// The directory that holds the client and its alias, with and without the
// slash that ends it.
inline constexpr std::string_view command_directory = "/usr/bin";
inline constexpr std::string_view path_separator = "/";
inline constexpr std::string_view command_directory_prefix =
    Joined<command_directory, path_separator>::value;
// "/usr/bin/tallowickvrl".
inline constexpr std::string_view client_path =
    Joined<command_directory_prefix, client_name>::value;

}  // namespace base
