#include "installer/resolver_times.h"

#include <algorithm>

#include "base/ascii_text.h"

namespace installer {
namespace {

constexpr int max_timeout_seconds = 30;  // glibc's RES_MAXRETRANS
constexpr int max_attempts = 5;          // glibc's RES_MAXRETRY

// The number at the start of `text`, as atoi reads it (no sign here),
// stopped from growing past `limit`.
int leading_number(std::string_view text, int limit) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      break;
    value = std::min(value * 10 + (c - '0'), limit);
  }
  return value;
}

// Applies the words of one options list to `times`.
void apply_options(std::string_view words, ResolverTimes& times) {
  constexpr std::string_view timeout = "timeout:";
  constexpr std::string_view attempts = "attempts:";
  for (std::string_view word : base::blank_separated_words(words)) {
    if (word.starts_with(timeout))
      times.timeout_seconds = std::max(
          1, leading_number(word.substr(timeout.size()), max_timeout_seconds));
    else if (word.starts_with(attempts))
      times.attempts = std::max(
          1, leading_number(word.substr(attempts.size()), max_attempts));
  }
}

}  // namespace

ResolverTimes resolver_times(std::string_view resolv_conf,
                             const char* res_options) {
  constexpr std::string_view keyword = "options";
  ResolverTimes times;
  while (!resolv_conf.empty()) {
    std::size_t end = resolv_conf.find('\n');
    std::string_view line = resolv_conf.substr(0, end);
    resolv_conf.remove_prefix(end == std::string_view::npos ? resolv_conf.size()
                                                            : end + 1);
    if (line.starts_with(keyword) && line.size() > keyword.size() &&
        base::is_blank(line[keyword.size()]))
      apply_options(line.substr(keyword.size()), times);
  }
  if (res_options != nullptr)
    apply_options(res_options, times);
  return times;
}

}  // namespace installer
