#include "local/client_verification.h"

#include <algorithm>

namespace local {

bool is_trusted_digest(std::string_view hex_digest, TrustedDigests trusted) {
  if (hex_digest.empty())
    return false;
  return std::find(trusted.begin(), trusted.end(), hex_digest) != trusted.end();
}

bool is_trusted_file(const std::string& path, TrustedDigests trusted) {
  std::optional<std::string> digest = sha256_of_file(path);
  return digest && is_trusted_digest(*digest, trusted);
}

service::ContentCheck trusted_content_check(Sha256& digest,
                                            TrustedDigests trusted) {
  return {[&digest](std::string_view piece) { digest.update(piece); },
          [&digest, trusted] {
            return is_trusted_digest(digest.hex_digest(), trusted);
          }};
}

}  // namespace local
