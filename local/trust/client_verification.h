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
  // The signature fetched in this run, when it passed every check that
  // needs no file.
  std::optional<ApprovedSignature> signature;
};

bool trusts(const ClientTrust& trust, const ClientDigestValues& digests);

// True when the file at `path` can be read and `trust` accepts it.
bool is_trusted_file(const std::string& path, const ClientTrust& trust);

// What a download check keeps from the first request to the end; it must
// outlive the check.
struct DownloadTrust {
  ClientTrust trust;
  // Fetched before the file, over its session, when there are signing keys.
  std::string signature_url;
  std::optional<ClientDigests> digests;
};

// A download check that first fetches the signature (when there are signing
// keys), then digests the body as it streams in and passes only a trusted
// one. What it fetched stays in `state.trust`.
service::ContentCheck trusted_content_check(DownloadTrust& state);

// True when the client at `path` is trusted: at once when it is the file
// `verified_download` that a checked download put there in this run, else
// by reading it and digesting its content.
bool is_verified_client(
    const std::string& path,
    const std::optional<base::FileIdentity>& verified_download,
    const ClientTrust& trust);

}  // namespace local
