// The trust store as a TLS context reads it: only as far as a connection
// needs it.
//
// A context that OpenSSL's own loading sets up decodes every certificate of
// the bundle before the first connection (some 45 ms for a distribution's
// bundle of 140-odd certificates, most of it in decoding their public keys).
// Here the bundle is only read and indexed by subject name; a certificate of
// it is decoded when a chain needs an issuer (or, with partial chains, a
// trusted certificate) of its subject. What is trusted is what OpenSSL's own
// loading trusts: for a subject the bundle's certificates come first, as
// they would stand in the store's cache from the start, and the certificate
// directories are searched by subject hash only for subjects the bundle
// lacks.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/trust_store.h"

namespace service {

struct BundleIndex;

// Why a bundle cannot serve as one; each makes OpenSSL's own loading refuse
// the file, and with it every https connection.
enum class BundleFault {
  none,
  unreadable,     // Cannot be opened or read.
  bad_pem,        // A PEM block that does not decode (base64, end line).
  encrypted,      // A certificate block with an encryption header.
  bad_structure,  // A certificate whose outer DER or subject does not parse.
  empty,          // No certificate and no revocation list at all.
};

// One trust store for every TLS context of a session. The bundle is read
// and indexed on the first context configured, once; the certificates it
// decodes are kept for later contexts.
class TrustStoreLoader {
 public:
  explicit TrustStoreLoader(TrustStore where);
  ~TrustStoreLoader();
  TrustStoreLoader(const TrustStoreLoader&) = delete;
  TrustStoreLoader& operator=(const TrustStoreLoader&) = delete;

  // Makes `context` verify peers against the store: lookups by subject in
  // the bundle, then in the certificate directories. Setting up the same
  // context's store again adds nothing. False (with `fault()` saying why)
  // when the bundle cannot serve; no peer can then be verified.
  bool configure(SSL_CTX* context);

  // Reads and indexes the bundle now, if no configure() has yet: what a
  // process reads before it gives up the right to.
  void read_bundle();

  // BundleFault::none until a bundle has been read and found unfit.
  BundleFault fault() const;
  // How many of the bundle's certificates have been decoded so far.
  std::size_t decoded_certificates() const;

  const TrustStore& where() const { return where_; }

 private:
  TrustStore where_;
  std::shared_ptr<BundleIndex> index_;  // Read on the first configure().
};

// The DER of every certificate of a bundle in the plain form distributions
// write: "CERTIFICATE" blocks only, base64 in lines of 64 characters, LF
// line ends, any other text between the blocks. Nothing for any other form
// (another kind of block, CR, other line lengths, white space, a block cut
// short), and nothing for a bundle without certificates: OpenSSL's own PEM
// reader reads those. For a plain bundle the two give the same bytes; this
// one reads it in a fraction of the time.
std::optional<std::vector<std::string>> plain_bundle_certificates(
    std::string_view content);

// Makes every TLS context of `handle`, the server's and an https proxy's,
// take its trust from `loader`, which must outlive the handle's
// connections; libcurl's own CA locations (a bundle and a directory
// compiled in) are turned off.
void use_trust_store(CURL* handle, TrustStoreLoader& loader);

}  // namespace service
