/*
 * Accepts a client by its SHA-256 digest, taken either while a download streams in or by reading
 * the file back. trusted_content_check digests each piece and compares once at the end.
 * is_verified_client skips the second read when names_file_written finds that same file at the
 * path, and digests the file otherwise.
 */
#include "local/client_verification.h"

#include <sys/stat.h>
#include <unistd.h>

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

bool names_file_written(const std::string& path,
                        const base::FileIdentity& written) {
  struct stat status {};
  // stat follows symbolic links, so the type, identity, owner and mode tested below are those of a
  // link's target.
  if (::stat(path.c_str(), &status) != 0)
    return false;
  return S_ISREG(status.st_mode) &&
         base::FileIdentity{status.st_dev, status.st_ino} == written &&
         status.st_uid == ::geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_verified_client(
    const std::string& path,
    const std::optional<base::FileIdentity>& verified_download,
    TrustedDigests trusted) {
  if (verified_download && names_file_written(path, *verified_download))
    return true;
  return is_trusted_file(path, trusted);
}

}  // namespace local
