#include "installer/openssl_configuration.h"

#include <openssl/crypto.h>

namespace installer {

void read_no_openssl_configuration() {
  // OpenSSL settles once per process whether it reads its configuration
  // file; settling it now keeps OPENSSL_CONF and the default file out of
  // every later use, libcurl's included.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace installer
