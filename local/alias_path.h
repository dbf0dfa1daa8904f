// Turning an alias name into the path of the alias link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace local {

// "/usr/bin/" followed by `alias_name` when the name is a single file-name
// component; nothing when it contains "/" or a NUL byte (a NUL would cut the
// path short at the system call), or is empty, "." or "..".
std::optional<std::string> alias_path_for(std::string_view alias_name);

}  // namespace local
