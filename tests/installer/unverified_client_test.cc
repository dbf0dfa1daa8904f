// The reason the "could not be verified" line gives, for the causes no
// end-to-end run can bring about at will (a digest's child lost), and how a
// failed download's reason and an earlier client's are put together.
#include "installer/unverified_client.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using local::ClientFault;
using local::ClientRejection;
using service::DownloadFailure;

// Sets only the fault and, where the reason names a path, the place; the two members between stay
// zero and empty.
ClientRejection rejection(ClientFault fault, std::string where = "") {
  return {fault, 0, {}, std::move(where)};
}

TEST(UnverifiedClientReason, NamesWhatHappened) {
  struct Case {
    const char* what;
    // The initializers below give, in order, the outcome, the download's result, the rejection of
    // the downloaded file (nullopt when there is none) and the rejection of what stands at the
    // client's path.
    local::InstallResult result;
    std::string reason;
  };
  const service::DownloadResult not_found{DownloadFailure::status, 404, 0, {}};
  // The transfer itself went well with HTTP 200, so the reason has to come from the rejection
  // beside it, not from the status.
  const service::DownloadResult refused_body{
      DownloadFailure::content_check, 200, 0, {}};
  // No failure: the download adds nothing to the reason, which leaves the rejection at the path to
  // speak alone.
  const service::DownloadResult placed{std::nullopt, 200, 0, {}};
  // An earlier client that is missing or has an unlisted digest adds nothing to a failed
  // download's reason: 404 with digest_not_listed stays "download failed: HTTP 404". A directory
  // not owned by root is added after "; ", with its path.
  const Case cases[] = {
      {"a lost digest of the download",
       {local::InstallOutcome::client_not_verified, refused_body,
        rejection(ClientFault::check_unfinished),
        rejection(ClientFault::missing)},
       "the installer could not finish checking it"},
      {"a lost digest of what stands at the path",
       {local::InstallOutcome::client_not_verified, placed, std::nullopt,
        rejection(ClientFault::check_unfinished)},
       "the installer could not finish checking it"},
      {"a refused transfer coding",
       {local::InstallOutcome::client_not_verified,
        {DownloadFailure::transfer_coding, 0, 0, {}},
        std::nullopt,
        rejection(ClientFault::missing)},
       "download failed: refused transfer coding"},
      {"a failed download and an untrusted earlier client",
       {local::InstallOutcome::client_not_verified, not_found, std::nullopt,
        rejection(ClientFault::digest_not_listed)},
       "download failed: HTTP 404"},
      {"a refused download and an exposed earlier client",
       {local::InstallOutcome::client_not_verified, refused_body,
        rejection(ClientFault::digest_not_listed),
        rejection(ClientFault::directory_not_root_owned, "/home/u/bin")},
       "its SHA-256 digest is not that of a trusted build; directory "
       "/home/u/bin on its way is not owned by root"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(installer::unverified_client_reason(c.result), c.reason)
        << c.what;
  }
}

}  // namespace
