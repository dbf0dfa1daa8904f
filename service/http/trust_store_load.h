// The trust store as OpenSSL itself loads it: the bundle file read as
// X509_STORE_load_file reads it (as `curl --cacert` and `openssl verify
// -CAfile` read it; its certificates decoded as chains name them,
// service/http/lazy_bundle.h) and the certificate directories as OpenSSL's
// hashed-directory lookup, so that what is trusted is OpenSSL's answer. Made once a session and shared by every
// TLS context of it, the server's and an HTTPS proxy's.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "service/http/trust_store.h"

namespace service {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// Why no store was made; with any of them no peer can be verified.
enum class TrustStoreFault {
  none,
  unusable_bundle,       // `bundle_usable` is false: the bundle is never read.
  refused_bundle,        // OpenSSL refuses the bundle whole.
  refused_directories,   // OpenSSL refuses the list of directories.
  no_store,              // OpenSSL could not make a store (memory).
};

struct LoadedTrustStore {
  X509StorePtr store;  // Null unless `fault` is none.
  TrustStoreFault fault = TrustStoreFault::none;
};

// Loads the store `where` names: the bundle (when there is one) whole, then
// a hashed-directory lookup over the certificate directories (when there
// are any). Reads only the bundle; the directories are read as chains need
// them. Independent of libcurl, so it can run before anything connects.
LoadedTrustStore load_trust_store(const TrustStore& where);

// Makes `context` verify peers against `store`, shared (a reference is
// taken), in place of the store `context` had; the verification flags set
// on the store it had carry over to the context's own parameters (a
// later libcurl sets its flags, trusted first and partial chains, before
// its callback; 7.88 sets them after it, on `store` itself). False when
// `store` is null: no peer can then be verified.
bool trust_tls_context(SSL_CTX* context, X509_STORE* store);

}  // namespace service
