#include "installer/static_runtime.h"

#include <ares.h>
#include <openssl/crypto.h>

namespace installer {

void prepare_static_runtime() {
  // OpenSSL settles once per process whether it reads its configuration
  // file; settling it now keeps OPENSSL_CONF and the default file out of
  // every later use, libcurl's included.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace installer

// libcurl makes its c-ares channel with ares_init_options and offers no way
// to pass more options to it. The release links with
// --wrap=ares_init_options, so libcurl's call comes here and every channel
// gets the lookup order "fb": /etc/hosts first, then DNS (with the servers,
// search domains and options of /etc/resolv.conf, as glibc reads them).
// Left to itself, c-ares 1.18 takes the order from the hosts line of
// /etc/nsswitch.conf by the first letter of each module name only ("d" or
// "r" for DNS, "f" for files): "db" would count as DNS, "dns files" would
// ask DNS first and "files" alone would never ask it. With the order given,
// it reads none of nsswitch.conf, host.conf and svc.conf.
extern "C" int __real_ares_init_options(ares_channel* channel,
                                        struct ares_options* options,
                                        int optmask);

extern "C" int __wrap_ares_init_options(ares_channel* channel,
                                        struct ares_options* options,
                                        int optmask) {
  static char files_then_dns[] = "fb";
  struct ares_options with_order = {};
  if (options != nullptr)
    with_order = *options;
  with_order.lookups = files_then_dns;
  return __real_ares_init_options(channel, &with_order,
                                  optmask | ARES_OPT_LOOKUPS);
}
