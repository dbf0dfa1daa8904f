// The fields of a /proc/PID/status text ("Uid:", "Groups:", ...), each
// value with its surrounding blanks taken off.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace test_support {

inline std::map<std::string, std::string> status_fields(
    const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

}  // namespace test_support
