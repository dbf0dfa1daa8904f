#include "installer/local_limits.h"

#include <dirent.h>

#include <cerrno>
#include <system_error>

namespace installer {
namespace {

rlim_t soft_limit(int resource) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0)
    return RLIM_INFINITY;
  return limit.rlim_cur;
}

// How many descriptors are open now: the entries of /proc/self/fd, less the
// one that lists them; none where /proc is not there.
rlim_t open_descriptors() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr)
    return 0;
  rlim_t count = 0;
  while (const dirent* entry = ::readdir(listing))
    if (entry->d_name[0] != '.')
      ++count;
  ::closedir(listing);
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<LimitShortfall> local_limit_shortfall() {
  const rlim_t stack = soft_limit(RLIMIT_STACK);
  if (stack != RLIM_INFINITY && stack < min_stack_bytes)
    return LimitShortfall{LocalLimit::stack, stack, min_stack_bytes};
  const rlim_t descriptors = soft_limit(RLIMIT_NOFILE);
  if (descriptors != RLIM_INFINITY) {
    const rlim_t open = open_descriptors();
    const rlim_t free = descriptors > open ? descriptors - open : 0;
    if (free < min_free_descriptors)
      return LimitShortfall{LocalLimit::descriptors, free,
                            min_free_descriptors};
  }
  return std::nullopt;
}

void require_room_under_local_limits() {
  const std::optional<LimitShortfall> shortfall = local_limit_shortfall();
  if (!shortfall)
    return;
  throw std::system_error(
      shortfall->limit == LocalLimit::stack ? ENOMEM : EMFILE,
      std::generic_category(), "too little room under a local limit");
}

}  // namespace installer
