/*
 * Builds a small family of certificates in memory, writes them out as the PEM blocks from which
 * trust stores are made, and judges one fixed list of chains in two ways: through the installer's
 * trust store code and through OpenSSL's own loading. The certificates come from one set, made on
 * first use and kept until the process ends, so blocks written at different times belong together.
 * Both judges end in the same verification step and return verdicts in the order of the chain
 * list, so their results can be compared position by position. Failing to make a certificate or
 * block aborts the process, whereas a chain that does not verify is an ordinary false.
 */
#include "tests/support/trust_chains.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>

#include "service/http/trust_store_load.h"

namespace test_support {
namespace {

// These deleters let unique_ptr release OpenSSL objects through their own free functions, also on
// early returns.
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct SslCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct CrlFree {
  void operator()(X509_CRL* crl) const { X509_CRL_free(crl); }
};

// What libcurl sets on a TLS context's store before handing it over.
constexpr unsigned long libcurl_store_flags =
    X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN;

// For steps that must work before a test means anything. Unlike assert it stays active in builds
// with NDEBUG, which matters because many conditions passed to it do the actual work. The OpenSSL
// error queue is printed before the abort.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "trust_chains: %s failed\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
  }
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "EVP_EC_gen");
  return key;
}

// OpenSSL parses `value` as it would a line of its configuration file; `context` supplies the
// certificates that values such as "hash" and "keyid" refer to. X509_add_ext stores a copy, so the
// extension is freed here.
void add_extension(X509* certificate, X509V3_CTX& context, int nid,
                   const char* value) {
  X509_EXTENSION* extension =
      X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1,
          "extension");
  X509_EXTENSION_free(extension);
}

// Borrows both pointers. The key must be the private key that belongs to the certificate or, when
// that is null, to the certificate being made.
struct Issuer {
  X509* certificate;  // Null: self-signed.
  EVP_PKEY* key;
};

// Makes and signs one certificate. The validity bounds are days relative to now: -1 to 30 is valid
// today, -400 to -30 expired thirty days ago. With `ca` false it becomes a TLS server certificate
// that may not sign others.
X509Ptr make_certificate(const X509_NAME* subject, EVP_PKEY* key,
                         Issuer issuer, bool ca, int from_days, int to_days) {
  // Shared by all calls, so certificates with the same name and key still differ in their serial
  // number.
  static long serial = 1;
  X509Ptr certificate(X509_new());
  require(certificate != nullptr, "X509_new");
  X509* made = certificate.get();
  // A self-signed certificate acts as its own signer, which lets the extension context below treat
  // both cases alike.
  X509* signer = issuer.certificate != nullptr ? issuer.certificate : made;
  // Version numbers are stored less one, so 2 means X.509 v3, the version that allows extensions.
  // The public key must be in place before the subject key identifier is hashed from it.
  require(X509_set_version(made, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(made), serial++) == 1 &&
              X509_set_subject_name(made, subject) == 1 &&
              X509_set_issuer_name(made, issuer.certificate != nullptr
                                             ? X509_get_subject_name(signer)
                                             : subject) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(made), 86400L * from_days) &&
              X509_gmtime_adj(X509_getm_notAfter(made), 86400L * to_days) &&
              X509_set_pubkey(made, key) == 1,
          "certificate fields");
  X509V3_CTX context;
  X509V3_set_ctx(&context, signer, made, nullptr, nullptr, 0);
  add_extension(made, context, NID_basic_constraints,
                ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(made, context, NID_key_usage,
                ca ? "critical,keyCertSign,cRLSign"
                   : "critical,digitalSignature");
  if (!ca)
    add_extension(made, context, NID_ext_key_usage, "serverAuth");
  // Must come before the authority key identifier: a self-signed certificate takes that from its
  // own subject key identifier, and "keyid:always" fails if there is none.
  add_extension(made, context, NID_subject_key_identifier, "hash");
  add_extension(made, context, NID_authority_key_identifier, "keyid:always");
  // Comes last because the signature covers all the fields and extensions set above.
  require(X509_sign(made, issuer.key, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

// A name with a single CN entry. The first -1 lets OpenSSL measure the text, the second appends
// the entry.
std::unique_ptr<X509_NAME, NameFree> common_name(const char* text) {
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  require(name != nullptr &&
              X509_NAME_add_entry_by_txt(
                  name.get(), "CN", MBSTRING_ASC,
                  reinterpret_cast<const unsigned char*>(text), -1, -1, 0) == 1,
          "name");
  return name;
}

// Owns the certificates that the public functions hand out as plain pointers. Only the root's
// private key is kept, for the CRL and the private key block; the others are needed just while
// signing.
struct Pki {
  std::map<Ca, X509Ptr> cas;
  std::map<Leaf, X509Ptr> leaves;
  KeyPtr root_key;
};

// Builds the set once, on the first call. Issuers are made before what they sign, since
// make_certificate reads the issuer's name and key identifier.
const Pki& pki() {
  static const Pki made = [] {
    Pki pki;
    pki.root_key = new_key();
    KeyPtr rekeyed_key = new_key(), intermediate_key = new_key(),
           other_key = new_key();
    const auto root_name = common_name("Trust Case Root");
    const auto intermediate_name = common_name("Trust Case Intermediate");
    const auto other_name = common_name("Trust Case Other Root");
    EVP_PKEY* root_key = pki.root_key.get();
    pki.cas[Ca::root] = make_certificate(root_name.get(), root_key,
                                         {nullptr, root_key}, true, -1, 30);
    // Shares name and key with `root` and `root_renewed`; the expired one differs in its dates. A
    // signature made by the root key therefore checks out against each of the three, and the
    // validity period has to decide.
    pki.cas[Ca::root_expired] = make_certificate(
        root_name.get(), root_key, {nullptr, root_key}, true, -400, -30);
    pki.cas[Ca::root_renewed] = make_certificate(
        root_name.get(), root_key, {nullptr, root_key}, true, -1, 30);
    // The same name as `root` but another key: a lookup by issuer name finds it for `by_root` too,
    // though the signature does not match.
    pki.cas[Ca::root_rekeyed] =
        make_certificate(root_name.get(), rekeyed_key.get(),
                         {nullptr, rekeyed_key.get()}, true, -1, 30);
    pki.cas[Ca::intermediate] = make_certificate(
        intermediate_name.get(), intermediate_key.get(),
        {pki.cas[Ca::root].get(), root_key}, true, -1, 30);
    pki.cas[Ca::other_root] =
        make_certificate(other_name.get(), other_key.get(),
                         {nullptr, other_key.get()}, true, -1, 30);
    // The leaf's key is dropped after signing, because checking a chain needs only the public key
    // inside the certificate.
    const auto leaf = [](const char* name, Issuer issuer) {
      KeyPtr key = new_key();
      return make_certificate(common_name(name).get(), key.get(), issuer,
                              false, -1, 30);
    };
    pki.leaves[Leaf::by_root] =
        leaf("service.by-root.test", {pki.cas[Ca::root].get(), root_key});
    pki.leaves[Leaf::by_rekeyed] =
        leaf("service.by-rekeyed.test",
             {pki.cas[Ca::root_rekeyed].get(), rekeyed_key.get()});
    pki.leaves[Leaf::by_intermediate] =
        leaf("service.by-intermediate.test",
             {pki.cas[Ca::intermediate].get(), intermediate_key.get()});
    pki.leaves[Leaf::by_other_root] =
        leaf("service.by-other.test",
             {pki.cas[Ca::other_root].get(), other_key.get()});
    return pki;
  }();
  return made;
}

// The data still belongs to the BIO, so it is copied out by length before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// `write` gets a memory BIO and returns something that converts to true on success. Callers whose
// OpenSSL function returns a byte count compare it with zero themselves.
template <typename Write>
std::string pem_of(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr && write(bio.get()), "PEM write");
  return bio_text(bio.get());
}

// Checks one chain against `store`, with the certificates in `chain.sent` as untrusted helpers, as
// a server would send them. `context_param` may be null, which leaves the defaults for the purpose
// in force.
bool verifies(X509_STORE* store, const X509_VERIFY_PARAM* context_param,
              const Chain& chain) {
  STACK_OF(X509)* sent = sk_X509_new_null();
  for (Ca ca : chain.sent) sk_X509_push(sent, ca_certificate(ca));
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
  bool verified = false;
  if (context &&
      X509_STORE_CTX_init(context.get(), store, leaf_certificate(chain.leaf),
                          sent) == 1) {
    // As libssl verifies a server's chain for a client.
    X509_STORE_CTX_set_default(context.get(), "ssl_server");
    // Applied after the defaults, so that what is set on the TLS context takes precedence, in the
    // order libssl uses.
    if (context_param != nullptr)
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(context.get()),
                             context_param);
    verified = X509_verify_cert(context.get()) == 1;
  }
  // Frees the stack alone; the certificates in it belong to pki().
  sk_X509_free(sent);
  // A rejected chain is an expected result. Errors left in the queue would show up in the output
  // of a later `require` that has nothing to do with them.
  ERR_clear_error();
  return verified;
}

}  // namespace

// The pointer stays owned by pki() and must not be freed by the caller. at() throws for a value
// that pki() makes no certificate for.
X509* ca_certificate(Ca ca) { return pki().cas.at(ca).get(); }

X509* leaf_certificate(Leaf leaf) { return pki().leaves.at(leaf).get(); }

std::string leaf_block(Leaf leaf) {
  X509* certificate = leaf_certificate(leaf);
  return pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

// Writes the same certificate under different PEM labels: the usual one, the older "X509
// CERTIFICATE" one, or OpenSSL's trusted form, which can carry the uses it is trusted or rejected
// for.
std::string ca_block(Ca ca, Form form) {
  X509* certificate = ca_certificate(ca);
  if (form == Form::plain)
    return pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
  if (form == Form::old_name) {
    unsigned char* der = nullptr;
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free once the
    // block is written.
    const int size = i2d_X509(certificate, &der);
    std::string text = pem_of([&](BIO* bio) {
      return PEM_write_bio(bio, PEM_STRING_X509_OLD, "", der, size) > 0;
    });
    OPENSSL_free(der);
    return text;
  }
  // The trust settings go on a duplicate, since the shared certificate would otherwise carry them
  // into later verifications. They lie outside the signed part, so the signature stays valid.
  X509Ptr copy(X509_dup(certificate));
  require(copy != nullptr, "X509_dup");
  const auto trust = [&](int nid) {
    require(X509_add1_trust_object(copy.get(), OBJ_nid2obj(nid)) == 1, "trust");
  };
  const auto reject = [&](int nid) {
    require(X509_add1_reject_object(copy.get(), OBJ_nid2obj(nid)) == 1,
            "reject");
  };
  // A form not named here adds no setting but is still written in the trusted format.
  switch (form) {
    case Form::trusts_server: trust(NID_server_auth); break;
    case Form::rejects_server: reject(NID_server_auth); break;
    case Form::trusts_client: trust(NID_client_auth); break;
    case Form::rejects_any: reject(NID_anyExtendedKeyUsage); break;
    default: break;
  }
  return pem_of(
      [&](BIO* bio) { return PEM_write_bio_X509_AUX(bio, copy.get()); });
}

// A CRL that revokes nothing, signed by the root and current for 30 days. Its version is stored
// less one as well, so 1 means v2.
std::string crl_block() {
  std::unique_ptr<X509_CRL, CrlFree> crl(X509_CRL_new());
  X509* root = ca_certificate(Ca::root);
  // Passing null makes X509_gmtime_adj allocate a new time. The set1 calls below copy it, so both
  // times are freed here.
  ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400L * 30);
  require(crl && X509_CRL_set_version(crl.get(), 1) == 1 &&
              X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(root)) == 1 &&
              X509_CRL_set1_lastUpdate(crl.get(), now) == 1 &&
              X509_CRL_set1_nextUpdate(crl.get(), next) == 1 &&
              X509_CRL_sign(crl.get(), pki().root_key.get(), EVP_sha256()) > 0,
          "CRL");
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  return pem_of(
      [&](BIO* bio) { return PEM_write_bio_X509_CRL(bio, crl.get()); });
}

// The root's key, unencrypted because no cipher is passed.
std::string private_key_block() {
  return pem_of([](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, pki().root_key.get(), nullptr,
                                    nullptr, 0, nullptr, nullptr);
  });
}

// PEM_write_bio encodes whatever bytes it gets, so the block's armour is well formed under the
// label `type` and only the content is not what the label promises.
std::string malformed_block(const std::string& type) {
  static const unsigned char not_der[] = {0x30, 0x82, 0x01, 0x00, 'n', 'o',
                                          't', ' ', 'D', 'E', 'R'};
  return pem_of([&](BIO* bio) {
    return PEM_write_bio(bio, type.c_str(), "", not_der, sizeof not_der) > 0;
  });
}

// The name under which OpenSSL looks up a certificate in a hashed directory: eight hex digits and
// a counter, so hash 0x1a2b with n 0 gives "00001a2b.0". Certificates with equal subjects share
// the hash, as `root` and `root_rekeyed` do, and need different values of n to lie side by side.
std::string hashed_file_name(const X509_NAME* name, int n) {
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  require(ok == 1, "X509_NAME_hash_ex");
  char text[32];
  std::snprintf(text, sizeof text, "%08lx.%d", hash, n);
  return text;
}

// Copies only the subject name; serial, dates and extensions are new. Passing the certificate's
// own key gives a renewed CA, another key a rekeyed one.
std::string self_signed_copy(const X509* certificate, EVP_PKEY* key,
                             int from_days, int to_days) {
  X509Ptr copy = make_certificate(X509_get_subject_name(certificate), key,
                                  {nullptr, key}, true, from_days, to_days);
  return pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, copy.get()); });
}

// The order matters, because verdicts are reported by position. The two intermediate entries
// differ only in whether the server sends the intermediate, so the second can succeed only if the
// store supplies what is missing.
const std::vector<Chain>& fixed_chains() {
  static const std::vector<Chain> chains = {
      {"by root", Leaf::by_root, {}},
      {"by the rekeyed root", Leaf::by_rekeyed, {}},
      {"by the intermediate, sent", Leaf::by_intermediate, {Ca::intermediate}},
      {"by the intermediate, not sent", Leaf::by_intermediate, {}},
      {"by the other root", Leaf::by_other_root, {}},
  };
  return chains;
}

namespace {

// The installer's verdicts on `chains`, all through one store.
std::vector<bool> verdicts_through_one_store(
    const service::TrustStoreSearch& search, std::span<const Chain> chains) {
  const service::LoadedTrustStore loaded =
      service::load_trust_store(service::find_trust_store(search));
  // Two contexts are attached to one loaded store, so the verdicts also cover its use by more than
  // one TLS context.
  std::array<std::unique_ptr<SSL_CTX, SslCtxFree>, 2> contexts;
  bool trusted = true;
  for (auto& context : contexts) {
    context.reset(SSL_CTX_new(TLS_client_method()));
    require(context != nullptr, "SSL_CTX_new");
    // Set before trust_tls_context runs, so the installer's code meets the store in the state
    // libcurl would hand it over.
    X509_STORE_set_flags(SSL_CTX_get_cert_store(context.get()),
                         libcurl_store_flags);
    // The call stands on the left of && so that the second context is set up even if the first
    // failed. One failure turns all verdicts false.
    trusted = service::trust_tls_context(context.get(), loaded.store.get()) &&
              trusted;
  }
  std::vector<bool> verdicts;
  for (const Chain& chain : chains) {
    // The number of verdicts so far picks the context: chains 0, 2 and 4 use the first, 1 and 3
    // the second.
    SSL_CTX* context = contexts[verdicts.size() % contexts.size()].get();
    verdicts.push_back(trusted && verifies(SSL_CTX_get_cert_store(context),
                                           SSL_CTX_get0_param(context), chain));
  }
  return verdicts;
}

// OpenSSL's own verdicts on `chains`, all through one store.
std::vector<bool> eager_verdicts_through_one_store(
    const std::string& bundle, const std::string& dirs,
    std::span<const Chain> chains) {
  X509_STORE* store = X509_STORE_new();
  require(store != nullptr, "X509_STORE_new");
  X509_STORE_set_flags(store, libcurl_store_flags);
  // An empty `bundle` means that none is wanted and counts as loaded. One that cannot be loaded
  // makes all verdicts false, whatever the directories hold.
  const bool loaded =
      bundle.empty() || X509_STORE_load_file(store, bundle.c_str()) == 1;
  if (!dirs.empty())
    X509_STORE_load_path(store, dirs.c_str());
  ERR_clear_error();
  std::vector<bool> verdicts;
  for (const Chain& chain : chains)
    verdicts.push_back(loaded && verifies(store, nullptr, chain));
  X509_STORE_free(store);
  return verdicts;
}

}  // namespace

std::vector<bool> installer_verdicts(const service::TrustStoreSearch& search,
                                     StoreUse use) {
  const std::vector<Chain>& chains = fixed_chains();
  // Shared use runs all chains through one store, so something an earlier chain brought into it
  // could affect a later one. Otherwise each chain gets a freshly loaded store, passed as a span
  // of one element, and front() is its only verdict.
  if (use == StoreUse::shared)
    return verdicts_through_one_store(search, chains);
  std::vector<bool> verdicts;
  for (const Chain& chain : chains)
    verdicts.push_back(verdicts_through_one_store(search, {&chain, 1}).front());
  return verdicts;
}

// Mirrors installer_verdicts, with the same chains, order and meaning of `use`, so that the two
// vectors can be compared directly.
std::vector<bool> eager_verdicts(const std::string& bundle,
                                 const std::string& dirs, StoreUse use) {
  const std::vector<Chain>& chains = fixed_chains();
  if (use == StoreUse::shared)
    return eager_verdicts_through_one_store(bundle, dirs, chains);
  std::vector<bool> verdicts;
  for (const Chain& chain : chains) {
    verdicts.push_back(
        eager_verdicts_through_one_store(bundle, dirs, {&chain, 1}).front());
  }
  return verdicts;
}

}  // namespace test_support
