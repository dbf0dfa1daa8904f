#include "service/http/environment.h"

#include <cstdlib>

namespace service {

std::string first_set_variable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      return value;
  }
  return {};
}

}  // namespace service
