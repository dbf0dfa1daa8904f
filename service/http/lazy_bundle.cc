#include "service/http/lazy_bundle.h"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

namespace service {
namespace {

struct BundleCertificate {
  unsigned long subject_hash = 0;
  std::string encoding;  // i2d_X509_AUX: the certificate and its settings.
  bool in_store = false;
};

// What the store's lookups consult; owned by the store (its ex_data).
class LazyBundle {
 public:
  LazyBundle(std::vector<BundleCertificate> certificates,
             std::vector<std::string> certificate_dirs)
      : certificates_(std::move(certificates)),
        certificate_dirs_(std::move(certificate_dirs)) {}

  // Puts in `store` what the eager store would hold for `name` before
  // OpenSSL looks at its objects for that name. False when a certificate
  // could not be put in (memory): the lookup then fails.
  bool prepare_for(X509_STORE* store, const X509_NAME* name) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (all_in_store_)
      return true;
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr,
                                                 &hashed);
    if (hashed != 1)
      return add_all(store);
    for (BundleCertificate& certificate : certificates_) {
      if (certificate.subject_hash == hash && !add(store, certificate))
        return false;
    }
    if (holds_subject(store, name) || !a_directory_holds(hash))
      return true;
    return add_all(store);
  }

 private:
  bool add_all(X509_STORE* store) {
    for (BundleCertificate& certificate : certificates_) {
      if (!add(store, certificate))
        return false;
    }
    all_in_store_ = true;
    return true;
  }

  // Decodes `certificate` as an eager load does (the default library
  // context, its trust settings with it) and adds it, once.
  static bool add(X509_STORE* store, BundleCertificate& certificate) {
    if (certificate.in_store)
      return true;
    const auto* bytes =
        reinterpret_cast<const unsigned char*>(certificate.encoding.data());
    X509* decoded = d2i_X509_AUX(
        nullptr, &bytes, static_cast<long>(certificate.encoding.size()));
    if (decoded == nullptr)
      return false;
    const bool added = X509_STORE_add_cert(store, decoded) == 1;
    X509_free(decoded);
    certificate.in_store = added;
    return added;
  }

  static bool holds_subject(X509_STORE* store, const X509_NAME* name) {
    if (X509_STORE_lock(store) != 1)
      return false;
    const bool held = X509_OBJECT_retrieve_by_subject(
                          X509_STORE_get0_objects(store), X509_LU_X509,
                          name) != nullptr;
    X509_STORE_unlock(store);
    return held;
  }

  // Whether the hashed-directory lookup would read a file for `hash`: it
  // reads HASH.0, HASH.1, ... of every directory, from the first.
  bool a_directory_holds(unsigned long hash) const {
    char name[32];
    std::snprintf(name, sizeof name, "/%08lx.0", hash);
    for (const std::string& dir : certificate_dirs_) {
      struct stat status {};
      if (::stat((dir + name).c_str(), &status) == 0)
        return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::vector<BundleCertificate> certificates_;
  const std::vector<std::string> certificate_dirs_;
  bool all_in_store_ = false;
};

void free_lazy_bundle(void*, void* bundle, CRYPTO_EX_DATA*, int, long,
                      void*) {
  delete static_cast<LazyBundle*>(bundle);
}

int lazy_bundle_index() {
  static const int index =
      X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                  free_lazy_bundle);
  return index;
}

LazyBundle* lazy_bundle_of(X509_STORE_CTX* context) {
  X509_STORE* store = X509_STORE_CTX_get0_store(context);
  if (store == nullptr)
    return nullptr;
  return static_cast<LazyBundle*>(
      X509_STORE_get_ex_data(store, lazy_bundle_index()));
}

// The store's two ways of finding certificates by name during a
// verification, each preceded by the bundle's part for that name.
int get_issuer(X509** issuer, X509_STORE_CTX* context, X509* subject) {
  if (LazyBundle* bundle = lazy_bundle_of(context);
      bundle != nullptr &&
      !bundle->prepare_for(X509_STORE_CTX_get0_store(context),
                           X509_get_issuer_name(subject)))
    return -1;
  return X509_STORE_CTX_get1_issuer(issuer, context, subject);
}

STACK_OF(X509) * lookup_certs(X509_STORE_CTX* context, const X509_NAME* name) {
  if (LazyBundle* bundle = lazy_bundle_of(context);
      bundle != nullptr &&
      !bundle->prepare_for(X509_STORE_CTX_get0_store(context), name))
    return nullptr;
  return X509_STORE_CTX_get1_certs(context, name);
}

struct LibraryContextDeleter {
  void operator()(OSSL_LIB_CTX* context) const { OSSL_LIB_CTX_free(context); }
};
struct ProviderDeleter {
  void operator()(OSSL_PROVIDER* provider) const {
    OSSL_PROVIDER_unload(provider);
  }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct InfoStackDeleter {
  void operator()(STACK_OF(X509_INFO) * infos) const {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};

// A library context with the null provider alone: certificates decode in
// it as in the default one, but their public keys are left undecoded.
struct KeylessContext {
  std::unique_ptr<OSSL_LIB_CTX, LibraryContextDeleter> context{
      OSSL_LIB_CTX_new()};
  std::unique_ptr<OSSL_PROVIDER, ProviderDeleter> provider{
      context ? OSSL_PROVIDER_load(context.get(), "null") : nullptr};
};

// The bundle's blocks as X509_load_cert_crl_file reads them (the same
// reader, the same empty password), or null where it refuses the bundle.
std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter> read_blocks(
    const std::string& bundle_file, OSSL_LIB_CTX* context) {
  std::unique_ptr<BIO, BioDeleter> file(BIO_new_file(bundle_file.c_str(), "r"));
  if (!file)
    return nullptr;
  char no_password[] = "";
  return std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter>(
      PEM_X509_INFO_read_bio_ex(file.get(), nullptr, nullptr, no_password,
                                context, nullptr));
}

bool only_certificates_and_lists(const STACK_OF(X509_INFO) * infos) {
  int found = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x_pkey != nullptr || info->enc_data != nullptr)
      return false;
    found += (info->x509 != nullptr) + (info->crl != nullptr);
  }
  return found > 0;
}

bool keep_certificate(X509* certificate,
                      std::vector<BundleCertificate>& kept) {
  BundleCertificate entry;
  int hashed = 0;
  entry.subject_hash = X509_NAME_hash_ex(X509_get_subject_name(certificate),
                                         nullptr, nullptr, &hashed);
  unsigned char* encoding = nullptr;
  const int length = i2d_X509_AUX(certificate, &encoding);
  if (hashed != 1 || length <= 0)
    return false;
  entry.encoding.assign(reinterpret_cast<const char*>(encoding),
                        static_cast<std::size_t>(length));
  OPENSSL_free(encoding);
  kept.push_back(std::move(entry));
  return true;
}

}  // namespace

LazyBundleOutcome attach_lazy_bundle(
    X509_STORE* store, const std::string& bundle_file,
    const std::vector<std::string>& certificate_dirs) {
  std::vector<BundleCertificate> certificates;
  {
    const KeylessContext keyless;
    if (!keyless.provider)
      return LazyBundleOutcome::eager;
    const auto infos = read_blocks(bundle_file, keyless.context.get());
    if (!infos || !only_certificates_and_lists(infos.get())) {
      ERR_clear_error();
      return LazyBundleOutcome::eager;
    }
    // Revocation lists decode alike in both contexts and go in at once, as
    // an eager load puts them.
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
      if (info->x509 != nullptr && !keep_certificate(info->x509, certificates))
        return LazyBundleOutcome::eager;
      if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) != 1)
        return LazyBundleOutcome::eager;
    }
  }
  auto* bundle = new (std::nothrow)
      LazyBundle(std::move(certificates), certificate_dirs);
  if (bundle == nullptr ||
      X509_STORE_set_ex_data(store, lazy_bundle_index(), bundle) != 1) {
    delete bundle;
    return LazyBundleOutcome::eager;
  }
  X509_STORE_set_get_issuer(store, get_issuer);
  X509_STORE_set_lookup_certs(store, lookup_certs);
  return LazyBundleOutcome::attached;
}

}  // namespace service
