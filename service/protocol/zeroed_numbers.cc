#include "service/protocol/zeroed_numbers.h"

#include <algorithm>
#include <cstring>

namespace service {

// The string runs to the first quote after its opening one that no
// backslash escapes, or to the end of the text when it is not closed. A quote
// is escaped when an odd number of backslashes stands right before it.
void ZeroedNumbers::iterator::look_at_string() {
  const char* from = at_ + 1;
  for (;;) {
    const auto* quote =
        static_cast<const char*>(std::memchr(from, '"', end_ - from));
    if (quote == nullptr) {
      checkpoint_ = end_;
      return;
    }
    const char* backslashes = quote;
    while (backslashes != from && backslashes[-1] == '\\') --backslashes;
    if ((quote - backslashes) % 2 == 0) {
      checkpoint_ = quote + 1;
      return;
    }
    from = quote + 1;
  }
}

void ZeroedNumbers::iterator::look_at_run() {
  const char* run_end = std::find_if_not(at_, end_, is_number_byte);
  if (is_json_number(std::string_view(at_, run_end - at_))) {
    resume_at_ = run_end;
    at_ = &zero;
    checkpoint_ = &zero + 1;
  } else {
    checkpoint_ = run_end;
  }
}

void ZeroedNumbers::iterator::leave_zero() {
  at_ = resume_at_;
  resume_at_ = nullptr;
}

}  // namespace service
