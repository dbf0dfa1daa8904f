// Whether a client executable is one of the builds this installer trusts.
#pragma once

#include <span>
#include <string>
#include <string_view>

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

}  // namespace local
