// Certificates, bundle blocks and chains for the trust-store cases, made in
// the process with OpenSSL, and the two verdicts on a chain that the cases
// compare: the installer's (its search, its loading, its set-up of a TLS
// context as libcurl hands it over) and OpenSSL's own eager store loaded
// straight from the same files.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "service/http/trust_store.h"

namespace test_support {

// The CAs, made once a process: EC P-256 keys, SHA-256 signatures, a
// subject key identifier on each and an authority key identifier on every
// certificate, valid from a day ago for 30 days unless said otherwise.
enum class Ca {
  root,          // "Trust Case Root"
  root_expired,  // root's subject and key, expired a month ago
  root_renewed,  // root's subject and key, valid: the renewal of the above
  root_rekeyed,  // root's subject, a key of its own
  intermediate,  // "Trust Case Intermediate", issued by root
  other_root,    // "Trust Case Other Root"
};
inline constexpr Ca all_cas[] = {Ca::root,         Ca::root_expired,
                                 Ca::root_renewed, Ca::root_rekeyed,
                                 Ca::intermediate, Ca::other_root};

// Server certificates (serverAuth), one per issuer.
enum class Leaf { by_root, by_rekeyed, by_intermediate, by_other_root };

X509* ca_certificate(Ca ca);
X509* leaf_certificate(Leaf leaf);

// How a CA stands in a bundle: a CERTIFICATE block, the old name X509
// CERTIFICATE, or a TRUSTED CERTIFICATE block without trust settings or
// with the one named.
enum class Form {
  plain,
  old_name,
  trusted,
  trusts_server,   // serverAuth trusted
  rejects_server,  // serverAuth rejected
  trusts_client,   // clientAuth trusted, nothing said of serverAuth
  rejects_any,     // anyExtendedKeyUsage rejected
};
inline constexpr int form_count = 7;

std::string ca_block(Ca ca, Form form = Form::plain);
std::string leaf_block(Leaf leaf);  // As CERTIFICATE.
std::string crl_block();          // An X509 CRL of root's, revoking nothing.
std::string private_key_block();  // A PRIVATE KEY (PKCS #8).
// A block of `type` whose body is sound base64 of bytes that are no DER at
// all; `type` as it stands on the BEGIN and END lines.
std::string malformed_block(const std::string& type);

// The file name OpenSSL's directory lookup gives the `n`th certificate (or
// CRL, with "r") of `name`'s hash: HASH.n.
std::string hashed_file_name(const X509_NAME* name, int n = 0);

// `certificate` again with its subject and `key`, self-signed, valid from
// `from_days` to `to_days` (negative: in the past); PEM. For a renewal or an
// expired copy of a CA whose key is at hand.
std::string self_signed_copy(const X509* certificate, EVP_PKEY* key,
                             int from_days, int to_days);

// The chains, as a server sends them: its certificate, then the CAs.
struct Chain {
  const char* name;
  Leaf leaf;
  std::vector<Ca> sent;
};
const std::vector<Chain>& fixed_chains();

// How the chains of `installer_verdicts` share the installer's store: one
// store for them all, in the order of `fixed_chains()` (as a session's
// connections share it: what one chain put in the store stays for the
// next), or a store of its own for each chain (what a first chain finds).
enum class StoreUse { shared, one_each };

// The installer's verdict on each of `fixed_chains()`: the store found by
// `search` and loaded by the installer's code, set into two TLS contexts
// made as libcurl makes them (its verification flags on the context's own
// store), the chains verified alternately with either, as a TLS client
// verifies a server.
std::vector<bool> installer_verdicts(const service::TrustStoreSearch& search,
                                     StoreUse use = StoreUse::shared);

// OpenSSL's own: libcurl's flags, X509_STORE_load_file(bundle) (none when
// empty; a refusal verifies nothing) and X509_STORE_load_path (dirs) when
// not empty, the store shared by the chains as `use` says (a hashed
// directory's lookup remembers what it has read, so what an earlier chain
// read may change a later chain's verdict).
std::vector<bool> eager_verdicts(const std::string& bundle,
                                 const std::string& dirs,
                                 StoreUse use = StoreUse::shared);

}  // namespace test_support
