// How long the release's resolver waits for a name server, read from
// resolv.conf the way glibc reads it: c-ares 1.18 itself only knows the BSD
// names retrans: and retry:, and would ignore timeout: and attempts:.
#pragma once

#include <string_view>

namespace installer {

struct ResolverTimes {
  int timeout_seconds = 5;  // glibc's RES_TIMEOUT
  int attempts = 2;         // glibc's RES_DFLRETRY
};

// The times that `options` lines of `resolv_conf` (the file's text) set,
// then the options of `res_options` (the RES_OPTIONS variable; null when
// unset), later words winning: timeout:N (seconds) and attempts:N, read
// like glibc (the digits at the start, capped at 30 and 5). Where glibc
// would use 0, 1 is used (glibc waits at least one second anyway, and would
// make no attempt at all).
ResolverTimes resolver_times(std::string_view resolv_conf,
                             const char* res_options);

}  // namespace installer
