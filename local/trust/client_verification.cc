#include "local/trust/client_verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"

namespace local {
namespace {

// The digests computed as the body streams in. An approved signature needs
// BLAKE2b-512 alone; SHA-256 waits until the end, where it is needed only
// when the signature does not cover the body.
DigestsWanted streamed_digests(const ClientTrust& trust) {
  const DigestsWanted wanted = digests_wanted(trust);
  return {wanted.sha256 && !wanted.blake2b512, wanted.blake2b512};
}

ClientDigests& digests_of(DownloadTrust& state) {
  if (!state.digests)
    state.digests.emplace(streamed_digests(state.trust));
  return *state.digests;
}

// Whether `status` is that of the file `written` (the one a download checked
// as it streamed in and put in place), and that file can have been written
// by its owner, this process's user, alone. Then its content is still what
// the check saw.
bool is_file_written(const struct stat& status,
                     const base::FileIdentity& written) {
  return S_ISREG(status.st_mode) &&
         base::FileIdentity{status.st_dev, status.st_ino} == written &&
         status.st_uid == ::geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

ClientRejection rejection(ClientFault fault, int error = 0) {
  return {fault, error, {}};
}

// Opens what stands at `path` for reading without waiting for a writer (a
// FIFO) or a device, and keeps it only when it is a regular file.
std::optional<ClientRejection> open_regular_file(const std::string& path,
                                                 base::UniqueFd& file,
                                                 struct stat& status) {
  file.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT)
      return rejection(ClientFault::missing);
    // A socket cannot be opened at all.
    if (errno == ENXIO)
      return rejection(ClientFault::not_regular_file);
    return rejection(ClientFault::unreadable, errno);
  }
  if (::fstat(file.get(), &status) != 0)
    return rejection(ClientFault::unreadable, errno);
  if (!S_ISREG(status.st_mode))
    return rejection(ClientFault::not_regular_file);
  return std::nullopt;
}

}  // namespace

bool is_trusted_digest(std::string_view hex_digest, TrustedDigests trusted) {
  if (hex_digest.empty())
    return false;
  return std::find(trusted.begin(), trusted.end(), hex_digest) != trusted.end();
}

DigestsWanted digests_wanted(const ClientTrust& trust) {
  return {!trust.digests.empty(), trust.signature.approved.has_value()};
}

std::optional<ClientRejection> rejection_of(const ClientTrust& trust,
                                            const ClientDigestValues& digests) {
  if (is_trusted_digest(digests.sha256_hex, trust.digests))
    return std::nullopt;
  if (trust.signing.keys.empty())
    return rejection(ClientFault::digest_not_listed);
  ClientRejection refused = rejection(ClientFault::signature_refused);
  refused.signature = trust.signature;
  if (!trust.signature.approved)
    return refused;
  if (digests.blake2b512 &&
      signature_covers(*trust.signature.approved, *digests.blake2b512))
    return std::nullopt;
  refused.signature.approved.reset();
  refused.signature.refusal = SignatureRefusal::other_content;
  return refused;
}

std::optional<ClientRejection> rejection_of_file(const std::string& path,
                                                 const ClientTrust& trust) {
  base::UniqueFd file;
  struct stat status {};
  if (std::optional<ClientRejection> refused =
          open_regular_file(path, file, status))
    return refused;
  ClientDigests digests(digests_wanted(trust));
  if (!base::read_pieces(file.get(), [&digests](std::string_view piece) {
        digests.update(piece);
      }))
    return rejection(ClientFault::unreadable, errno);
  return rejection_of(trust, digests.finish());
}

void fetch_client_signature(DownloadTrust& state,
                            service::HttpSession& session) {
  if (state.signature_fetched || state.trust.signing.keys.empty() ||
      state.signature_url.empty())
    return;
  state.signature_fetched = true;
  service::CompanionBody fetched = service::fetch_companion(
      session, state.signature_url, max_signature_bytes);
  if (fetched.result.ok())
    state.trust.signature =
        judge_client_signature(fetched.body, state.trust.signing);
}

namespace {

// Why the downloaded body is not trusted, or nothing when it is.
std::optional<ClientRejection> rejection_of_download(
    DownloadTrust& state, const service::ContentReader& read_again) {
  ClientDigestValues values = digests_of(state).finish();
  std::optional<ClientRejection> refused = rejection_of(state.trust, values);
  if (!refused || streamed_digests(state.trust).sha256 ||
      !digests_wanted(state.trust).sha256)
    return refused;
  // The signature did not vouch for the body; the list still may.
  Sha256 sha256;
  if (!read_again([&sha256](std::string_view piece) { sha256.update(piece); }))
    return rejection(ClientFault::unreadable, errno);
  values.sha256_hex = sha256.hex_digest();
  return rejection_of(state.trust, values);
}

}  // namespace

service::ContentCheck trusted_content_check(DownloadTrust& state) {
  return {
      [&state](std::string_view piece) { digests_of(state).update(piece); },
      [&state](const service::ContentReader& read_again) {
        state.rejection = rejection_of_download(state, read_again);
        return !state.rejection.has_value();
      },
      [&state](service::HttpSession& session) {
        fetch_client_signature(state, session);
      }};
}

std::optional<ClientRejection> rejection_of_client(
    const std::string& path,
    const std::optional<base::FileIdentity>& verified_download,
    const ClientTrust& trust) {
  if (verified_download) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 &&
        is_file_written(status, *verified_download))
      return std::nullopt;
  }
  return rejection_of_file(path, trust);
}

}  // namespace local
