#include "service/trust_store_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace service {

namespace {

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509NameDeleter {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct OpenSslDeleter {
  void operator()(void* pointer) const { OPENSSL_free(pointer); }
};

// One certificate of the bundle: its DER; its subject as DER and as the
// attribute types it names, RDN by RDN (which names that compare equal
// share); the subject decoded, for comparison as OpenSSL compares names,
// once a lookup cannot tell it apart otherwise; and the certificate itself
// once a chain has needed it.
struct BundleEntry {
  std::string der;
  bool with_trust_settings = false;  // A "TRUSTED CERTIFICATE" block.
  std::size_t subject_at = 0, subject_size = 0;  // Within `der`.
  std::optional<std::string> subject_types;
  std::unique_ptr<X509_NAME, X509NameDeleter> subject;
  bool subject_undecodable = false;
  std::unique_ptr<X509, X509Deleter> certificate;
  bool undecodable = false;

  std::string_view subject_der() const {
    return std::string_view(der).substr(subject_at, subject_size);
  }
};

}  // namespace

struct BundleIndex {
  BundleFault fault = BundleFault::none;
  std::vector<BundleEntry> entries;
  std::size_t decoded = 0;
};

namespace {

// The DER element at the start of `der`: its tag, its whole length
// (header included) and its content. Definite lengths only, as DER has.
struct DerElement {
  unsigned char tag = 0;
  std::string_view whole;
  std::string_view content;
};

std::optional<DerElement> der_element(std::string_view der) {
  if (der.size() < 2)
    return std::nullopt;
  const auto byte = [&der](std::size_t at) {
    return static_cast<unsigned char>(der[at]);
  };
  std::size_t header = 2;
  std::size_t length = byte(1);
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || der.size() < 2 + count)
      return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte(2 + i);
    header += count;
  }
  if (der.size() - header < length)
    return std::nullopt;
  return DerElement{byte(0), der.substr(0, header + length),
                    der.substr(header, length)};
}

// The subject name of a certificate, as DER: the sixth element of the
// to-be-signed part when it starts with a version, else the fifth.
std::optional<std::string_view> subject_of(std::string_view certificate) {
  constexpr unsigned char sequence = 0x30;
  constexpr unsigned char explicit_version = 0xa0;
  std::optional<DerElement> outer = der_element(certificate);
  if (!outer || outer->tag != sequence)
    return std::nullopt;
  std::optional<DerElement> signed_part = der_element(outer->content);
  if (!signed_part || signed_part->tag != sequence)
    return std::nullopt;
  std::string_view rest = signed_part->content;
  std::optional<DerElement> element = der_element(rest);
  if (element && element->tag == explicit_version) {
    rest.remove_prefix(element->whole.size());
    element = der_element(rest);
  }
  // Serial number, signature algorithm, issuer, validity.
  for (int skipped = 0; skipped < 4; ++skipped) {
    if (!element)
      return std::nullopt;
    rest.remove_prefix(element->whole.size());
    element = der_element(rest);
  }
  if (!element || element->tag != sequence)
    return std::nullopt;
  return element->whole;
}

// The attribute types of a Name, RDN by RDN: for each RDN a SET tag, then
// the DER of its types' OIDs in sorted order. Names that X509_NAME_cmp
// finds equal have equal types (their canonical forms keep every OID and
// every RDN as it is, and sort within an RDN), so names with different
// types need no decoding to be told apart. Nothing when the DER is not a
// Name.
std::optional<std::string> attribute_types(std::string_view name) {
  constexpr unsigned char sequence = 0x30, set = 0x31, oid = 0x06;
  std::optional<DerElement> outer = der_element(name);
  if (!outer || outer->tag != sequence || outer->whole.size() != name.size())
    return std::nullopt;
  std::string types;
  for (std::string_view rdns = outer->content; !rdns.empty();) {
    std::optional<DerElement> rdn = der_element(rdns);
    if (!rdn || rdn->tag != set)
      return std::nullopt;
    rdns.remove_prefix(rdn->whole.size());
    std::vector<std::string_view> oids;
    for (std::string_view entries = rdn->content; !entries.empty();) {
      std::optional<DerElement> entry = der_element(entries);
      if (!entry || entry->tag != sequence)
        return std::nullopt;
      entries.remove_prefix(entry->whole.size());
      std::optional<DerElement> type = der_element(entry->content);
      if (!type || type->tag != oid)
        return std::nullopt;
      oids.push_back(type->whole);
    }
    std::sort(oids.begin(), oids.end());
    types += static_cast<char>(set);
    for (std::string_view type : oids) types += type;
  }
  return types;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  // Non-blocking, so that a FIFO put in the bundle's place after it was
  // found to be a file cannot keep the open waiting.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return std::nullopt;
    if (count == 0)
      return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

bool is_certificate_block(const char* name) {
  return std::strcmp(name, PEM_STRING_X509) == 0 ||
         std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
         std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

// Makes `entry` for a certificate's DER; false when its subject cannot be
// found, which OpenSSL's decoding would refuse as well.
bool make_entry(std::string der, bool with_trust_settings, BundleEntry& entry) {
  entry.der = std::move(der);
  entry.with_trust_settings = with_trust_settings;
  std::optional<std::string_view> subject = subject_of(entry.der);
  if (!subject)
    return false;
  entry.subject_at = static_cast<std::size_t>(subject->data() - entry.der.data());
  entry.subject_size = subject->size();
  entry.subject_types = attribute_types(*subject);
  return entry.subject_types.has_value();
}

// Reads the PEM blocks of `content` as OpenSSL's own loading of a bundle
// does: certificates in any of their three block names and revocation
// lists count, other blocks are passed over, and a block that does not
// decode spoils the whole file.
BundleFault index_pem_blocks(const std::string& content, BundleIndex& index) {
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!bio)
    return BundleFault::unreadable;
  std::size_t objects = 0;
  ERR_clear_error();
  for (;;) {
    char* name_text = nullptr;
    char* header_text = nullptr;
    unsigned char* data_bytes = nullptr;
    long length = 0;
    const int read =
        PEM_read_bio(bio.get(), &name_text, &header_text, &data_bytes, &length);
    std::unique_ptr<char, OpenSslDeleter> name(name_text);
    std::unique_ptr<char, OpenSslDeleter> header(header_text);
    std::unique_ptr<unsigned char, OpenSslDeleter> data(data_bytes);
    if (read != 1) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(error) == ERR_LIB_PEM &&
          ERR_GET_REASON(error) == PEM_R_NO_START_LINE)
        break;  // No further block.
      return BundleFault::bad_pem;
    }
    if (std::strcmp(name.get(), PEM_STRING_X509_CRL) == 0) {
      ++objects;
      continue;
    }
    if (!is_certificate_block(name.get()))
      continue;
    EVP_CIPHER_INFO cipher;
    if (PEM_get_EVP_CIPHER_INFO(header.get(), &cipher) != 1 ||
        cipher.cipher != nullptr) {
      ERR_clear_error();
      return BundleFault::encrypted;
    }
    BundleEntry entry;
    if (!make_entry(std::string(reinterpret_cast<const char*>(data.get()),
                                static_cast<std::size_t>(length)),
                    std::strcmp(name.get(), PEM_STRING_X509_TRUSTED) == 0,
                    entry))
      return BundleFault::bad_structure;
    index.entries.push_back(std::move(entry));
    ++objects;
  }
  return objects == 0 ? BundleFault::empty : BundleFault::none;
}

BundleFault index_blocks(const std::string& content, BundleIndex& index) {
  std::optional<std::vector<std::string>> plain =
      plain_bundle_certificates(content);
  if (!plain)
    return index_pem_blocks(content, index);
  index.entries.resize(plain->size());
  for (std::size_t i = 0; i < plain->size(); ++i) {
    if (!make_entry(std::move((*plain)[i]), false, index.entries[i]))
      return BundleFault::bad_structure;
  }
  return BundleFault::none;
}

std::shared_ptr<BundleIndex> read_bundle(const TrustStore& where) {
  auto index = std::make_shared<BundleIndex>();
  if (where.bundle_file.empty())
    return index;  // No bundle: the directories alone.
  std::optional<std::string> content;
  if (where.bundle_usable)
    content = read_whole_file(where.bundle_file);
  if (!content) {
    index->fault = BundleFault::unreadable;
    return index;
  }
  index->fault = index_blocks(*content, *index);
  if (index->fault != BundleFault::none)
    index->entries.clear();
  return index;
}

// The certificate of `entry`, decoded on first use; null when it does not
// decode.
X509* certificate_of(BundleEntry& entry, BundleIndex& index) {
  if (!entry.certificate && !entry.undecodable) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry.der.data());
    const long length = static_cast<long>(entry.der.size());
    entry.certificate.reset(entry.with_trust_settings
                                ? d2i_X509_AUX(nullptr, &bytes, length)
                                : d2i_X509(nullptr, &bytes, length));
    entry.undecodable = !entry.certificate;
    if (entry.undecodable)
      ERR_clear_error();
    else
      ++index.decoded;
  }
  return entry.certificate.get();
}

// Whether the subject of `entry` is `name` (whose DER is `der` and whose
// attribute types are `types`, when it has any), as X509_NAME_cmp decides;
// the subject is decoded only when neither its DER nor its types tell.
bool subject_is(BundleEntry& entry, const X509_NAME* name, std::string_view der,
                const std::optional<std::string>& types) {
  const std::string_view subject = entry.subject_der();
  if (subject == der)
    return true;
  if (types && entry.subject_types && *types != *entry.subject_types)
    return false;
  if (!entry.subject && !entry.subject_undecodable) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(subject.data());
    entry.subject.reset(
        d2i_X509_NAME(nullptr, &bytes, static_cast<long>(subject.size())));
    entry.subject_undecodable = !entry.subject;
    if (entry.subject_undecodable)
      ERR_clear_error();
  }
  return entry.subject && X509_NAME_cmp(entry.subject.get(), name) == 0;
}

using IndexHolder = std::shared_ptr<BundleIndex>;

BundleIndex* index_of(const X509_LOOKUP* lookup) {
  auto* holder = static_cast<IndexHolder*>(X509_LOOKUP_get_method_data(lookup));
  return holder != nullptr ? holder->get() : nullptr;
}

// Puts every bundle certificate with the subject `name` into the lookup's
// store, and the first of them into `found`, which (as with OpenSSL's own
// directory lookup) borrows the store's reference.
int bundle_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type,
                      const X509_NAME* name, X509_OBJECT* found) {
  BundleIndex* index = index_of(lookup);
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || index == nullptr || store == nullptr ||
      name == nullptr)
    return 0;
  const unsigned char* der_bytes = nullptr;
  std::size_t der_size = 0;
  if (X509_NAME_get0_der(name, &der_bytes, &der_size) != 1)
    return 0;
  const std::string_view der(reinterpret_cast<const char*>(der_bytes), der_size);
  const std::optional<std::string> types = attribute_types(der);
  X509* first = nullptr;
  for (BundleEntry& entry : index->entries) {
    if (!subject_is(entry, name, der, types))
      continue;
    X509* certificate = certificate_of(entry, *index);
    if (certificate == nullptr || X509_STORE_add_cert(store, certificate) != 1)
      continue;
    if (first == nullptr)
      first = certificate;
  }
  if (first == nullptr)
    return 0;
  if (found != nullptr) {
    if (X509_OBJECT_set1_X509(found, first) != 1)
      return 0;
    X509_free(first);  // The store holds the certificate.
  }
  return 1;
}

void free_bundle_lookup(X509_LOOKUP* lookup) {
  delete static_cast<IndexHolder*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

struct LookupMethodDeleter {
  void operator()(X509_LOOKUP_METHOD* method) const {
    X509_LOOKUP_meth_free(method);
  }
};

X509_LOOKUP_METHOD* bundle_lookup_method() {
  static const std::unique_ptr<X509_LOOKUP_METHOD, LookupMethodDeleter>
      method = [] {
        std::unique_ptr<X509_LOOKUP_METHOD, LookupMethodDeleter> made(
            X509_LOOKUP_meth_new("installer certificate bundle"));
        if (made && (X509_LOOKUP_meth_set_get_by_subject(made.get(),
                                                         bundle_by_subject) !=
                         1 ||
                     X509_LOOKUP_meth_set_free(made.get(),
                                               free_bundle_lookup) != 1))
          made.reset();
        return made;
      }();
  return method.get();
}

bool add_bundle_lookup(X509_STORE* store,
                       const std::shared_ptr<BundleIndex>& index) {
  X509_LOOKUP_METHOD* method = bundle_lookup_method();
  X509_LOOKUP* lookup =
      method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lookup == nullptr)
    return false;
  if (X509_LOOKUP_get_method_data(lookup) != nullptr)
    return true;  // This store was set up before.
  auto* holder = new IndexHolder(index);
  if (X509_LOOKUP_set_method_data(lookup, holder) != 1) {
    delete holder;
    return false;
  }
  return true;
}

CURLcode on_tls_context(CURL*, void* context, void* loader) {
  return static_cast<TrustStoreLoader*>(loader)->configure(
             static_cast<SSL_CTX*>(context))
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

TrustStoreLoader::TrustStoreLoader(TrustStore where)
    : where_(std::move(where)) {}

TrustStoreLoader::~TrustStoreLoader() = default;

void TrustStoreLoader::read_bundle() {
  if (!index_)
    index_ = service::read_bundle(where_);
}

bool TrustStoreLoader::configure(SSL_CTX* context) {
  read_bundle();
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (index_->fault != BundleFault::none || store == nullptr)
    return false;
  // The bundle's lookup first: for a subject it has, the directories are
  // never asked, as when the whole bundle stands in the store.
  if (!index_->entries.empty() && !add_bundle_lookup(store, index_))
    return false;
  if (!where_.certificate_dirs.empty()) {
    X509_LOOKUP* dirs = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (dirs == nullptr ||
        X509_LOOKUP_add_dir(dirs, where_.certificate_dirs.c_str(),
                            X509_FILETYPE_PEM) != 1)
      return false;
  }
  return true;
}

BundleFault TrustStoreLoader::fault() const {
  return index_ ? index_->fault : BundleFault::none;
}

std::size_t TrustStoreLoader::decoded_certificates() const {
  return index_ ? index_->decoded : 0;
}

std::optional<std::vector<std::string>> plain_bundle_certificates(
    std::string_view content) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  constexpr std::string_view other_begin = "-----BEGIN ";
  constexpr std::size_t full_line = 64;
  if (content.find('\r') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> certificates;
  std::string body;
  bool in_block = false, short_line_seen = false;
  for (std::size_t at = 0; at < content.size();) {
    std::size_t line_end = content.find('\n', at);
    const bool last = line_end == std::string_view::npos;
    if (last)
      line_end = content.size();
    const std::string_view line = content.substr(at, line_end - at);
    at = last ? content.size() : line_end + 1;
    if (!in_block) {
      if (line == begin) {
        in_block = true;
        short_line_seen = false;
        body.clear();
      } else if (line.substr(0, other_begin.size()) == other_begin) {
        return std::nullopt;  // Another kind of block, or an odd one.
      }
      continue;
    }
    if (line == end) {
      if (body.empty() || body.size() % 4 != 0)
        return std::nullopt;
      std::string der(body.size() / 4 * 3, '\0');
      const int decoded = EVP_DecodeBlock(
          reinterpret_cast<unsigned char*>(der.data()),
          reinterpret_cast<const unsigned char*>(body.data()),
          static_cast<int>(body.size()));
      if (decoded != static_cast<int>(der.size()))
        return std::nullopt;
      const std::size_t padding = body.size() - body.find_last_not_of('=') - 1;
      der.resize(der.size() - padding);
      certificates.push_back(std::move(der));
      in_block = false;
      continue;
    }
    // Base64 in full lines of 64 characters, the last one shorter or full,
    // '=' only at the very end.
    if (short_line_seen || line.empty() || line.size() > full_line ||
        body.find('=') != std::string::npos)
      return std::nullopt;
    for (char c : line) {
      const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                            c == '=';
      if (!alphabet)
        return std::nullopt;
    }
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos &&
        line.find_first_not_of('=', equals) != std::string_view::npos)
      return std::nullopt;
    short_line_seen = line.size() < full_line;
    body += line;
  }
  if (in_block || certificates.empty())
    return std::nullopt;
  return certificates;
}

void use_trust_store(CURL* handle, TrustStoreLoader& loader) {
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &loader);
}

}  // namespace service
