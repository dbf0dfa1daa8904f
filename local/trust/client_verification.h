// Whether a client executable is one of the builds this installer trusts:
// its SHA-256 digest is in the list compiled in, or a signature fetched in
// this run by one of the signing keys compiled in accepts it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file_identity.h"
#include "local/trust/client_digests.h"
#include "local/trust/client_signature.h"
#include "service/download.h"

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
  digest_not_listed,  // No signing keys, and its digest is not in the list.
  signature_refused,  // Not listed, and the signature does not vouch for
                      // it (`signature`).
};

struct ClientRejection {
  ClientFault fault = ClientFault::missing;
  int error = 0;  // errno, for unreadable
  SignatureVerdict signature;  // for signature_refused; never approved

  bool operator==(const ClientRejection& other) const {
    return fault == other.fault && error == other.error &&
           signature.refusal == other.signature.refusal &&
           signature.key_id == other.signature.key_id;
  }
};

// Nothing when `trust` accepts a client with these digests, else why not.
std::optional<ClientRejection> rejection_of(const ClientTrust& trust,
                                            const ClientDigestValues& digests);

// Nothing when the file at `path` is a regular file that can be read and
// `trust` accepts it, else why not. It is opened without blocking, and its
// type is taken from the open descriptor, so a FIFO or a device at the path
// is refused at once.
std::optional<ClientRejection> rejection_of_file(const std::string& path,
                                                 const ClientTrust& trust);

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
                            service::HttpSession& session);

// A download check that first fetches the signature (when there are signing
// keys), then digests the body as it streams in and passes only a trusted
// one: with an approved signature by its BLAKE2b-512 digest alone, and only
// when that signature does not cover the body (and there is a digest list)
// by the SHA-256 digest of the new file, read back once. What it fetched,
// and why it refused, stay in `state`.
service::ContentCheck trusted_content_check(DownloadTrust& state);

// Nothing when the client at `path` is trusted: at once when it is the file
// `verified_download` that a checked download put there in this run, else
// by reading it and digesting its content. Else why not.
std::optional<ClientRejection> rejection_of_client(
    const std::string& path,
    const std::optional<base::FileIdentity>& verified_download,
    const ClientTrust& trust);

}  // namespace local
