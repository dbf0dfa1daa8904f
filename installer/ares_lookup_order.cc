// The release's c-ares channels: libcurl makes each with ares_init_options,
// and the release links with --wrap=ares_init_options so that the call comes
// here first and the channel gets the host-name lookup order, and the
// name servers and waiting times, that glibc would use (see below).
#include <ares.h>
#include <fcntl.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "installer/resolver_times.h"

namespace {

// The file's text; empty when it cannot be opened or read, as when it is
// missing. Read with read(2): a stream's buffer throws out of its iterator
// when a read fails (EISDIR for a directory in the file's place, EIO), and
// nothing here may throw into libcurl's C frames.
std::string resolv_conf_text() {
  const base::UniqueFd file(::open("/etc/resolv.conf", O_RDONLY | O_CLOEXEC));
  if (!file.valid())
    return {};
  std::string text;
  if (!base::read_pieces(file.get(), [&text](std::string_view piece) {
        text.append(piece);
      }))
    return {};
  return text;
}

// glibc asks at most this many name servers (MAXNS), the first ones named.
constexpr std::size_t glibc_name_servers = 3;

// glibc's order of asking: each of its name servers in turn, once an
// attempt, `attempts` times over, each try given the same time. c-ares 1.18
// doubles the time of every try after the first round (the time of try N is
// the timeout shifted left by N / the number of servers); with the servers
// named `attempts` times over and one try each, no try is past the first
// round, so every one gets the timeout. Returns false when the servers
// could not be set.
bool ask_servers_like_glibc(ares_channel channel, int attempts) {
  ares_addr_port_node* named = nullptr;
  if (ares_get_servers_ports(channel, &named) != ARES_SUCCESS)
    return false;
  std::vector<ares_addr_port_node> first;
  for (const ares_addr_port_node* node = named;
       node != nullptr && first.size() < glibc_name_servers; node = node->next)
    first.push_back(*node);
  ares_free_data(named);
  if (first.empty())
    return true;
  std::vector<ares_addr_port_node> servers;
  for (int attempt = 0; attempt < attempts; ++attempt)
    servers.insert(servers.end(), first.begin(), first.end());
  for (std::size_t i = 0; i < servers.size(); ++i)
    servers[i].next = i + 1 < servers.size() ? &servers[i + 1] : nullptr;
  return ares_set_servers_ports(channel, servers.data()) == ARES_SUCCESS;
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
//   limits and defaults (5 seconds, 2 attempts), which c-ares 1.18 would
//   not read, and glibc's way of spending them: the first three name
//   servers, each asked in turn, attempts times over, every try given the
//   timeout (ask_servers_like_glibc). Where that cannot be set up, the
//   channel is made again with c-ares's own way of trying, which doubles
//   the time of each later round.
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
  ours.tries = 1;
  const int mask =
      optmask | ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  int status = __real_ares_init_options(channel, &ours, mask);
  if (status != ARES_SUCCESS ||
      ask_servers_like_glibc(*channel, times.attempts))
    return status;
  ares_destroy(*channel);
  ours.tries = times.attempts;
  return __real_ares_init_options(channel, &ours, mask);
}
