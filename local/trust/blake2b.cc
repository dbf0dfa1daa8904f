#include "local/trust/blake2b.h"

namespace local {

const EVP_MD* blake2b512_algorithm() {
  // An explicit fetch, once: EVP_blake2b512() would be looked up again in
  // the provider at every EVP_DigestInit_ex. Kept for the process's life.
  static const EVP_MD* const algorithm =
      EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  return algorithm;
}

}  // namespace local
