// Where the HTTP client finds the certificates it trusts.
#pragma once

#include <string>

namespace service {

struct TrustStore {
  std::string bundle_file;      // Empty: the HTTP client's built-in default.
  std::string certificate_dirs; // Colon-separated; empty: built-in default.
};

// SSL_CERT_FILE replaces the bundle file and SSL_CERT_DIR (a colon-separated
// list) the certificate directories, each independently; an unset or empty
// variable keeps the system's default for its half.
TrustStore trust_store_from_environment();

}  // namespace service
