#include "service/trust_store_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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

// One certificate of the bundle: its DER, its subject (decoded when the
// bundle is read, for comparison as OpenSSL compares names), and the
// certificate itself once a chain has needed it.
struct BundleEntry {
  std::string der;
  bool with_trust_settings = false;  // A "TRUSTED CERTIFICATE" block.
  std::unique_ptr<X509_NAME, X509NameDeleter> subject;
  std::unique_ptr<X509, X509Deleter> certificate;
  bool undecodable = false;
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

// Reads the PEM blocks of `content` as OpenSSL's own loading of a bundle
// does: certificates in any of their three block names and revocation
// lists count, other blocks are passed over, and a block that does not
// decode spoils the whole file.
BundleFault index_blocks(const std::string& content, BundleIndex& index) {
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
    entry.der.assign(reinterpret_cast<const char*>(data.get()),
                     static_cast<std::size_t>(length));
    entry.with_trust_settings =
        std::strcmp(name.get(), PEM_STRING_X509_TRUSTED) == 0;
    std::optional<std::string_view> subject = subject_of(entry.der);
    if (!subject)
      return BundleFault::bad_structure;
    const auto* subject_bytes =
        reinterpret_cast<const unsigned char*>(subject->data());
    entry.subject.reset(d2i_X509_NAME(nullptr, &subject_bytes,
                                      static_cast<long>(subject->size())));
    if (!entry.subject) {
      ERR_clear_error();
      return BundleFault::bad_structure;
    }
    index.entries.push_back(std::move(entry));
    ++objects;
  }
  return objects == 0 ? BundleFault::empty : BundleFault::none;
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
  X509* first = nullptr;
  for (BundleEntry& entry : index->entries) {
    if (X509_NAME_cmp(entry.subject.get(), name) != 0)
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

bool TrustStoreLoader::configure(SSL_CTX* context) {
  if (!index_)
    index_ = read_bundle(where_);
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

void use_trust_store(CURL* handle, TrustStoreLoader& loader) {
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &loader);
}

}  // namespace service
