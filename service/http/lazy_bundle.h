// The bundle read whole by OpenSSL's own loader, its certificates decoded
// into the store only when a chain first names their subject.
//
// OpenSSL 3.0 spends most of an eager load (about 12 ms for a distribution's
// 144 roots) decoding public keys that no chain of the run will use. Here
// the bundle is read once as X509_load_cert_crl_file reads it, into a
// library context that decodes no keys, which gives OpenSSL's verdict on
// the bundle and every certificate's subject; each certificate is kept as
// its encoding (with its trust settings) and decoded again, as an eager
// load decodes it, the first time the store is asked for its subject.
//
// The store then answers every lookup as the eager store would: before
// OpenSSL looks at the store's objects for a name, every certificate of the
// bundle whose subject has that name's hash is in it, in the bundle's
// order, so the bundle's copy comes before any a certificate directory adds
// later; and where the store still lacks the name and a directory holds a
// file for its hash (which may hold certificates of any subject), the
// whole bundle is put in first.
#pragma once

#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

namespace service {

enum class LazyBundleOutcome {
  attached,  // The store decodes the bundle's certificates as they are named.
  // The bundle is left to an eager load: OpenSSL refused it, or it holds
  // something besides certificates and revocation lists (a private key), or
  // nothing at all, or memory ran out. The eager load then gives its own
  // verdict.
  eager,
};

// Reads `bundle_file` and attaches it to `store`, whose hashed-directory
// lookups (if any) go over `certificate_dirs`.
LazyBundleOutcome attach_lazy_bundle(
    X509_STORE* store, const std::string& bundle_file,
    const std::vector<std::string>& certificate_dirs);

}  // namespace service
