#include "local/trust/client_verification.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/guarded_path.h"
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

ClientRejection rejection(ClientFault fault, int error = 0) {
  return {fault, error, {}, {}};
}

ClientFault client_fault_of(base::GuardedPathFault fault) {
  using base::GuardedPathFault;
  switch (fault) {
    case GuardedPathFault::missing:
      return ClientFault::missing;
    case GuardedPathFault::not_regular_file:
      return ClientFault::not_regular_file;
    case GuardedPathFault::file_not_root_owned:
      return ClientFault::not_root_owned;
    case GuardedPathFault::file_writable_by_others:
      return ClientFault::writable_by_others;
    case GuardedPathFault::directory_not_root_owned:
      return ClientFault::directory_not_root_owned;
    case GuardedPathFault::directory_writable_by_others:
      return ClientFault::directory_writable_by_others;
    case GuardedPathFault::none:
    case GuardedPathFault::unusable:
      break;
  }
  return ClientFault::unreadable;
}

// Why the path could not be opened as a file that only root can change.
ClientRejection rejection_of_path(const base::GuardedFile& file) {
  ClientRejection refused = rejection(client_fault_of(file.fault), file.error);
  if (is_exposure(refused.fault))
    refused.where = file.where;
  return refused;
}

// Nothing when `trust` accepts the content that `read` gives, read to its
// end, else why not.
std::optional<ClientRejection> rejection_of_content(
    const service::ContentReader& read, const ClientTrust& trust) {
  ClientDigests digests(digests_wanted(trust));
  if (!read([&digests](std::string_view piece) { digests.update(piece); }))
    return rejection(ClientFault::unreadable, errno);
  return rejection_of(trust, digests.finish());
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

bool is_exposure(ClientFault fault) {
  return fault == ClientFault::not_root_owned ||
         fault == ClientFault::writable_by_others ||
         fault == ClientFault::directory_not_root_owned ||
         fault == ClientFault::directory_writable_by_others;
}

std::optional<ClientRejection> rejection_of(const ClientTrust& trust,
                                            const ClientDigestValues& digests) {
  if (is_trusted_digest(digests.sha256_hex, trust.digests))
    return std::nullopt;
  const bool signed_for =
      trust.signature.approved && digests.blake2b512 &&
      signature_covers(*trust.signature.approved, *digests.blake2b512);
  if (signed_for)
    return std::nullopt;
  // A missing digest might have vouched for it: the file is not to blame.
  if (digests.unfinished)
    return rejection(ClientFault::check_unfinished);
  if (trust.signing.keys.empty())
    return rejection(ClientFault::digest_not_listed);
  ClientRejection refused = rejection(ClientFault::signature_refused);
  refused.signature = trust.signature;
  if (!trust.signature.approved)
    return refused;
  refused.signature.approved.reset();
  refused.signature.refusal = SignatureRefusal::other_content;
  return refused;
}

void fetch_client_signature(DownloadTrust& state,
                            service::RequestSession& session) {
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
  values.unfinished = values.unfinished || values.sha256_hex.empty();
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
      [&state](service::RequestSession& session) {
        fetch_client_signature(state, session);
      }};
}

std::optional<ClientRejection> rejection_of_client(
    const std::string& path,
    const std::optional<base::FileIdentity>& verified_download,
    const ClientTrust& trust) {
  const base::GuardedFile file = base::open_guarded_file(path);
  if (file.fault != base::GuardedPathFault::none)
    return rejection_of_path(file);
  // The file the download checked as it streamed in: its content is still
  // what the check saw, since no one but root could have written it.
  if (verified_download &&
      base::FileIdentity{file.status.st_dev, file.status.st_ino} ==
          *verified_download)
    return std::nullopt;
  const int fd = file.fd.get();
  return rejection_of_content(
      [fd](const std::function<void(std::string_view)>& sink) {
        return base::read_pieces(fd, sink);
      },
      trust);
}

}  // namespace local
