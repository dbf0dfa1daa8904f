// Where the HTTP client finds the certificates it trusts.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// An empty half was found nowhere and adds nothing: libcurl's own compiled-in
// locations are never used (service/http/trust_store_load.h loads the store).
struct TrustStore {
  std::string bundle_file;
  std::string certificate_dirs;  // Colon-separated.
  // False when `bundle_file` names no regular file: missing, or a FIFO, a
  // device, a socket or a directory, which OpenSSL would try to read (and
  // a FIFO would keep it waiting for a writer).
  bool bundle_usable = true;
};

// The certificate bundles of the major distributions, in the order they are
// tried; the first one present is used. Debian, Ubuntu, Alpine (with its
// ca-certificates package); RHEL, CentOS, Fedora and their rebuilds (two
// names of one file); SUSE, openSUSE; Alpine (its own bundle).
inline constexpr std::array<std::string_view, 5> known_bundle_files = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// Their directories of hashed certificate names, in order; every one present
// is used. Debian, Ubuntu, SUSE, Alpine; RHEL 9 and Fedora.
inline constexpr std::array<std::string_view, 2> known_certificate_dirs = {
    "/etc/ssl/certs",
    "/etc/pki/ca-trust/extracted/pem/directory-hash",
};

struct TrustStoreSearch {
  std::string cert_file_variable;  // SSL_CERT_FILE; empty when unset.
  std::string cert_dir_variable;   // SSL_CERT_DIR; empty when unset.
  std::span<const std::string_view> bundle_files = known_bundle_files;
  std::span<const std::string_view> certificate_dirs = known_certificate_dirs;
};

// SSL_CERT_FILE replaces the bundle file and SSL_CERT_DIR (a colon-separated
// list) the certificate directories, each independently and as it stands.
// A half without its variable is looked for on this machine: the first of
// `bundle_files` that is a file, and those of `certificate_dirs` that are
// directories, joined with colons. A bundle that is not a regular file is
// marked unusable, one named by SSL_CERT_FILE included. The entries of
// SSL_CERT_DIR are passed on whatever they are: OpenSSL only looks up
// ENTRY/HASH.N in them, which an entry that is no directory fails at once.
TrustStore find_trust_store(const TrustStoreSearch& search);

// The same with this process's environment and the known locations.
TrustStore find_trust_store();

// The entries of `where.certificate_dirs`, as OpenSSL's hashed-directory
// lookup takes them: split at colons, empty ones left out.
std::vector<std::string> certificate_dir_list(const TrustStore& where);

}  // namespace service
