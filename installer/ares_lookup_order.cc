// The release's c-ares channels: libcurl makes each with ares_init_options,
// and the release links with --wrap=ares_init_options so that the call comes
// here first and the channel gets the host-name lookup order and the name
// servers' waiting times that glibc would use (see below).
#include <ares.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "installer/resolver_times.h"

namespace {

// The file's text; empty when it cannot be read, as when it is missing.
std::string resolv_conf_text() {
  std::ifstream in("/etc/resolv.conf", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

}  // namespace

// libcurl makes its c-ares channel with ares_init_options and offers no way
// to pass more options to it. The release links with
// --wrap=ares_init_options, so libcurl's call comes here and every channel
// gets:
// - the lookup order "fb": /etc/hosts first, then DNS (c-ares reads the
//   name servers, search, domain, ndots: and rotate of /etc/resolv.conf and
//   LOCALDOMAIN and RES_OPTIONS itself). Left to itself, c-ares 1.18 takes
//   the order from the hosts line of /etc/nsswitch.conf by the first letter
//   of each module name only ("d" or "r" for DNS, "f" for files): "db" would
//   count as DNS, "dns files" would ask DNS first and "files" alone would
//   never ask it. With the order given, it reads none of nsswitch.conf,
//   host.conf and svc.conf.
// - the timeout: and attempts: of resolv.conf and RES_OPTIONS, with glibc's
//   defaults (5 seconds, 2 attempts), which c-ares 1.18 would not read.
extern "C" int __real_ares_init_options(ares_channel* channel,
                                        struct ares_options* options,
                                        int optmask);

extern "C" int __wrap_ares_init_options(ares_channel* channel,
                                        struct ares_options* options,
                                        int optmask) {
  static char files_then_dns[] = "fb";
  const installer::ResolverTimes times =
      installer::resolver_times(resolv_conf_text(), std::getenv("RES_OPTIONS"));
  struct ares_options ours = {};
  if (options != nullptr)
    ours = *options;
  ours.lookups = files_then_dns;
  ours.timeout = times.timeout_seconds * 1000;
  ours.tries = times.attempts;
  return __real_ares_init_options(
      channel, &ours,
      optmask | ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
}
