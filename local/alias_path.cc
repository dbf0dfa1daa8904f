/*
 * Builds the path by plain concatenation once the name passes as a single component, because
 * link_alias unlinks whatever the returned path names.
 */
#include "local/alias_path.h"

#include "base/fixed_names.h"

namespace local {

std::optional<std::string> alias_path_for(std::string_view alias_name) {
  if (alias_name.empty() || alias_name == "." || alias_name == "..")
    return std::nullopt;
  if (alias_name.find('/') != std::string_view::npos ||
      alias_name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string path(base::command_directory_prefix);
  path += alias_name;
  return path;
}

}  // namespace local
