#include "local/process/command_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace local {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string find_on_search_path(std::string_view search_path,
                                std::string_view name) {
  while (true) {
    size_t separator = search_path.find(':');
    std::string_view directory = search_path.substr(0, separator);
    if (directory.starts_with('/')) {
      std::string candidate(directory);
      candidate += '/';
      candidate += name;
      if (is_executable_file(candidate))
        return candidate;
    }
    if (separator == std::string_view::npos)
      return {};
    search_path.remove_prefix(separator + 1);
  }
}

std::string default_command_path() {
  std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0)
    return {};
  std::string text(size, '\0');
  ::confstr(_CS_PATH, text.data(), text.size());
  text.resize(size - 1);  // Without the terminating null byte.
  return text;
}

std::string find_on_command_path(std::string_view name) {
  const char* search_path = std::getenv("PATH");
  if (search_path == nullptr)
    return find_on_search_path(default_command_path(), name);
  return find_on_search_path(search_path, name);
}

}  // namespace local
