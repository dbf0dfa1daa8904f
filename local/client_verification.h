// Whether a client executable is one of the builds this installer trusts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file_identity.h"
#include "local/sha256.h"
#include "service/download.h"

namespace local {

using TrustedDigests = std::span<const std::string_view>;

bool is_trusted_digest(std::string_view hex_digest, TrustedDigests trusted);

// True when the file at `path` can be read and its digest is trusted.
bool is_trusted_file(const std::string& path, TrustedDigests trusted);

// A download check that digests the body as it streams in and passes only a
// trusted digest. `digest` must outlive the check.
service::ContentCheck trusted_content_check(Sha256& digest,
                                            TrustedDigests trusted);

// Whether `path` names the file `written` (the one a download checked as it
// streamed in and put in place), and that file can have been written by its
// owner, this process's user, alone. Then its content is still what the
// check saw.
bool names_file_written(const std::string& path,
                        const base::FileIdentity& written);

// True when the client at `path` is trusted: at once when it is the file
// `verified_download` that a checked download put there in this run, else
// by reading it and digesting its content.
bool is_verified_client(
    const std::string& path,
    const std::optional<base::FileIdentity>& verified_download,
    TrustedDigests trusted);

}  // namespace local
