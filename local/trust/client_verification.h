// Whether a client executable is one of the builds this installer trusts:
// its SHA-256 digest is in the list compiled in, or a signature fetched in
// this run by one of the signing keys compiled in accepts it; and, for the
// file at the client path, whether no one but root can change it before it
// runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file_identity.h"
#include "local/trust/client_digests.h"
#include "local/trust/client_signature.h"
#include "service/download/download.h"

namespace local {

using TrustedDigests = std::span<const std::string_view>;

bool is_trusted_digest(std::string_view hex_digest, TrustedDigests trusted);

// What a client is judged against.
struct ClientTrust {
  TrustedDigests digests;
  SigningRules signing;
  // The signature fetched in this run: approved when it passed every check
  // that needs no file, else why not (not fetched, when none came or none
  // was asked for).
  SignatureVerdict signature;
};

// The digests that can decide for `trust`: SHA-256 when there is a list to
// look it up in, BLAKE2b-512 when there is an approved signature to check.
DigestsWanted digests_wanted(const ClientTrust& trust);

// Why a client is not trusted.
enum class ClientFault {
  missing,            // Nothing stands at the path.
  not_regular_file,   // A FIFO, device, socket, directory or the like.
  unreadable,         // It could not be opened or read (`error`).
  // Someone but root could change what the path names between the check
  // and the run (`where` names the entry):
  not_root_owned,                // the file is another user's;
  writable_by_others,            // its group or others may write to it;
  directory_not_root_owned,      // a directory on the way is another user's;
  directory_writable_by_others,  // its group or others may write to it.
  // A digest that would decide could not be finished (its child process was
  // lost, or the library failed): the installer's own failure.
  check_unfinished,
  digest_not_listed,  // No signing keys, and its digest is not in the list.
  signature_refused,  // Not listed, and the signature does not vouch for
                      // it (`signature`).
};

// Whether `fault` is one of those that say someone but root could change
// the file or the way to it.
bool is_exposure(ClientFault fault);

struct ClientRejection {
  ClientFault fault = ClientFault::missing;
  int error = 0;  // errno, for unreadable
  SignatureVerdict signature;  // for signature_refused; never approved
  std::string where;  // for the exposures: the entry, its links resolved

  bool operator==(const ClientRejection& other) const {
    return fault == other.fault && error == other.error &&
           signature.refusal == other.signature.refusal &&
           signature.key_id == other.signature.key_id && where == other.where;
  }
};

// Nothing when `trust` accepts a client with these digests, else why not.
std::optional<ClientRejection> rejection_of(const ClientTrust& trust,
                                            const ClientDigestValues& digests);

// What a download check keeps from the first request to the end; it must
// outlive the check.
struct DownloadTrust {
  ClientTrust trust;
  // Fetched before the file, over its session, when there are signing keys.
  std::string signature_url;
  std::optional<ClientDigests> digests;
  bool signature_fetched = false;
  // Why the body did not pass, once the check has been asked.
  std::optional<ClientRejection> rejection;
};

// Fetches the signature over `session` (once, and only when there are
// signing keys and a signature URL) and judges it into `state.trust`.
void fetch_client_signature(DownloadTrust& state,
                            service::RequestSession& session);

// A download check that first fetches the signature (when there are signing
// keys), then digests the body as it streams in and passes only a trusted
// one: with an approved signature by its BLAKE2b-512 digest alone, and only
// when that signature does not cover the body (and there is a digest list)
// by the SHA-256 digest of the new file, read back once. What it fetched,
// and why it refused, stay in `state`.
service::ContentCheck trusted_content_check(DownloadTrust& state);

// Nothing when the client at `path` is trusted, else why not. It must be a
// regular file that only root can change, reached through directories and
// links that only root can change (base::open_guarded_file), so that the
// path still names it when it is marked executable and run. Then it is
// trusted at once when it is the file `verified_download` that a checked
// download put there in this run, else by its content, read from the very
// descriptor whose rights were checked.
std::optional<ClientRejection> rejection_of_client(
    const std::string& path,
    const std::optional<base::FileIdentity>& verified_download,
    const ClientTrust& trust);

}  // namespace local
