#include "local/trust/client_verification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace local {
namespace {

void fetch_signature(DownloadTrust& state, service::HttpSession& session) {
  if (state.trust.signing.keys.empty() || state.signature_url.empty())
    return;
  std::optional<std::string> text =
      service::fetch_companion(session, state.signature_url, max_signature_bytes);
  if (text)
    state.trust.signature =
        approve_client_signature(*text, state.trust.signing);
}

ClientDigests& digests_of(DownloadTrust& state) {
  if (!state.digests)
    state.digests.emplace(state.trust.signature.has_value());
  return *state.digests;
}

// Whether `path` names the file `written` (the one a download checked as it
// streamed in and put in place), and that file can have been written by its
// owner, this process's user, alone. Then its content is still what the
// check saw.
bool names_file_written(const std::string& path,
                        const base::FileIdentity& written) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return false;
  return S_ISREG(status.st_mode) &&
         base::FileIdentity{status.st_dev, status.st_ino} == written &&
         status.st_uid == ::geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool is_trusted_digest(std::string_view hex_digest, TrustedDigests trusted) {
  if (hex_digest.empty())
    return false;
  return std::find(trusted.begin(), trusted.end(), hex_digest) != trusted.end();
}

bool trusts(const ClientTrust& trust, const ClientDigestValues& digests) {
  if (is_trusted_digest(digests.sha256_hex, trust.digests))
    return true;
  return trust.signature && digests.blake2b512 &&
         signature_covers(*trust.signature, *digests.blake2b512);
}

bool is_trusted_file(const std::string& path, const ClientTrust& trust) {
  std::optional<ClientDigestValues> digests =
      client_digests_of_file(path, trust.signature.has_value());
  return digests && trusts(trust, *digests);
}

service::ContentCheck trusted_content_check(DownloadTrust& state) {
  return {[&state](std::string_view piece) { digests_of(state).update(piece); },
          [&state] { return trusts(state.trust, digests_of(state).finish()); },
          [&state](service::HttpSession& session) {
            fetch_signature(state, session);
          }};
}

bool is_verified_client(
    const std::string& path,
    const std::optional<base::FileIdentity>& verified_download,
    const ClientTrust& trust) {
  if (verified_download && names_file_written(path, *verified_download))
    return true;
  return is_trusted_file(path, trust);
}

}  // namespace local
