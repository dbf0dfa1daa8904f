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

// The system's default command path (confstr's _CS_PATH, as execvp and the
// shells use where PATH is not set); empty when the C library has none.
std::string default_command_path();

// The same, on the PATH of our environment, or on the default command path
// where PATH is not set at all. A PATH that is set, even to nothing, is used
// as it stands.
std::string find_on_command_path(std::string_view name);

}  // namespace local
