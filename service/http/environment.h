// Reading the process environment.
#pragma once

#include <string>
#include <string_view>

namespace service {

// The value of the first of `names` that is set to a non-empty value, or the
// empty text.
std::string first_set_variable(std::initializer_list<const char*> names);

}  // namespace service
