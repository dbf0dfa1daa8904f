// The host's limits a run needs room under: looked at before the first
// request, so that a run the limits would stop part-way (a stack overflow
// cannot be caught; a descriptor that cannot be opened would read as the
// service's silence) ends at once as a fault instead.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace installer {

// Room for the deepest call chain of a run, several times over (an ordinary
// build runs whole under a stack limit of 80 KiB).
inline constexpr rlim_t min_stack_bytes = 512 * 1024;
// Descriptors free to open beside those the installer was started with (a
// run holds about a dozen at once, the network child's included).
inline constexpr rlim_t min_free_descriptors = 64;

enum class LocalLimit { stack, descriptors };

struct LimitShortfall {
  LocalLimit limit;
  rlim_t available = 0;  // bytes of stack, or descriptors free
  rlim_t needed = 0;
};

// The first limit with too little room under it, or nothing.
std::optional<LimitShortfall> local_limit_shortfall();

// Ends the run as a fault (std::system_error, for the fault guard) when a
// limit leaves too little room.
void require_room_under_local_limits();

}  // namespace installer
