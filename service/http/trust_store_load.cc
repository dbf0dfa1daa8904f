#include "service/http/trust_store_load.h"

#include <sys/stat.h>

#include <openssl/err.h>

#include "service/http/lazy_bundle.h"

namespace service {
namespace {

// Checked again just before OpenSSL opens the bundle (it opens it blocking):
// a FIFO put in the place of the file that the search found would keep the
// open waiting for a writer.
bool still_a_regular_file(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

LoadedTrustStore failed(TrustStoreFault why) {
  ERR_clear_error();
  LoadedTrustStore loaded;
  loaded.fault = why;
  return loaded;
}

// The bundle decoded as chains name its certificates where that gives the
// eager store's answers, else decoded whole into a store of its own (which
// then gives OpenSSL's verdict on the bundle itself).
bool load_bundle(const TrustStore& where, X509StorePtr& store) {
  if (attach_lazy_bundle(store.get(), where.bundle_file,
                         certificate_dir_list(where)) ==
      LazyBundleOutcome::attached)
    return true;
  store.reset(X509_STORE_new());
  return store &&
         X509_STORE_load_file(store.get(), where.bundle_file.c_str()) == 1;
}

}  // namespace

LoadedTrustStore load_trust_store(const TrustStore& where) {
  const bool has_bundle = !where.bundle_file.empty();
  if (has_bundle &&
      (!where.bundle_usable || !still_a_regular_file(where.bundle_file)))
    return failed(TrustStoreFault::unusable_bundle);
  X509StorePtr store(X509_STORE_new());
  if (!store)
    return failed(TrustStoreFault::no_store);
  if (has_bundle && !load_bundle(where, store))
    return failed(store ? TrustStoreFault::refused_bundle
                        : TrustStoreFault::no_store);
  if (!where.certificate_dirs.empty() &&
      X509_STORE_load_path(store.get(), where.certificate_dirs.c_str()) != 1)
    return failed(TrustStoreFault::refused_directories);
  LoadedTrustStore loaded;
  loaded.store = std::move(store);
  return loaded;
}

bool trust_tls_context(SSL_CTX* context, X509_STORE* store) {
  if (context == nullptr || store == nullptr)
    return false;
  const X509_STORE* before = SSL_CTX_get_cert_store(context);
  const unsigned long flags =
      before != nullptr
          ? X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(before))
          : 0;
  if (flags != 0 &&
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context), flags) != 1)
    return false;
  SSL_CTX_set1_cert_store(context, store);
  return true;
}

}  // namespace service
