// Arbitrary bytes as an alias name, and as the Reseller_cmd that the driver
// turns into one. Whatever the name, the alias rule either refuses it or
// gives "/usr/bin/" followed by exactly that name, which the system call
// then sees as one entry directly inside /usr/bin.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fixed_names.h"
#include "local/alias_path.h"

namespace {

void require(bool condition) {
  if (!condition)
    __builtin_trap();
}

// The components a path names once "." and ".." are resolved, without
// looking at the file system (which could only make it worse, through
// links, but nothing under /usr/bin is the alias rule's to vouch for).
std::vector<std::string> resolved_components(std::string_view path) {
  std::vector<std::string> components;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view component = path.substr(at, end - at);
    if (component == "..") {
      if (!components.empty())
        components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.emplace_back(component);
    }
    at = end + 1;
  }
  return components;
}

bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void check_alias_path(std::string_view alias_name) {
  const std::optional<std::string> path = local::alias_path_for(alias_name);
  require(path.has_value() == is_single_component(alias_name));
  if (!path)
    return;

  require(*path == "/usr/bin/" + std::string(alias_name));
  // A system call reads the path up to its first NUL byte.
  require(std::strlen(path->c_str()) == path->size());
  const std::vector<std::string> components = resolved_components(*path);
  require(components.size() == 3 && components[0] == "usr" &&
          components[1] == "bin" && components[2] == alias_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_alias_path(bytes);
  // The driver's alias name for a non-empty Reseller_cmd.
  if (!bytes.empty())
    check_alias_path(std::string(bytes) + std::string(base::alias_suffix));
  return 0;
}
