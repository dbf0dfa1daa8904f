// Times the trust store's loading as the installer does it; used by
// bench/trust-store-load. Prints the OpenSSL it runs with, the store's
// objects (certificates and CRLs), and the fastest and median of RUNS loads.
//
// Usage: trust_store_timer [BUNDLE] [RUNS]
//   BUNDLE  the bundle, no directories (default, or "": what the
//           installer's search finds)
#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/http/trust_store.h"
#include "service/http/trust_store_load.h"

int main(int argc, char** argv) {
  service::TrustStore where = service::find_trust_store();
  if (argc > 1 && argv[1][0] != '\0') {
    service::TrustStoreSearch search;
    search.cert_file_variable = argv[1];
    search.certificate_dirs = {};
    where = service::find_trust_store(search);
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  std::vector<double> milliseconds;
  int objects = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    service::LoadedTrustStore loaded = service::load_trust_store(where);
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    if (!loaded.store) {
      std::fprintf(stderr, "trust_store_timer: no store from %s\n",
                   where.bundle_file.c_str());
      return 1;
    }
    objects = sk_X509_OBJECT_num(X509_STORE_get0_objects(loaded.store.get()));
    milliseconds.push_back(elapsed.count());
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  std::printf("%s\nbundle %s, directories %s: %d objects\n",
              OpenSSL_version(OPENSSL_VERSION), where.bundle_file.c_str(),
              where.certificate_dirs.c_str(), objects);
  std::printf("load_trust_store: fastest %.2f ms, median %.2f ms of %d\n",
              milliseconds.front(), milliseconds[milliseconds.size() / 2], runs);
  return 0;
}
