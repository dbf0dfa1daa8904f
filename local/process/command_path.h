// Finding a program by name on the command path.
#pragma once

#include <string>
#include <string_view>

namespace local {

// The first "DIRECTORY/name" that is an executable regular file, trying the
// directories of `search_path` (separated by ':') in order. Only absolute
// directories are tried: an empty or relative entry would make the result
// depend on the working directory. Empty when none fits.
std::string find_on_search_path(std::string_view search_path,
                                std::string_view name);

// The same, on the PATH of our environment; empty when PATH is not set.
std::string find_on_command_path(std::string_view name);

}  // namespace local
