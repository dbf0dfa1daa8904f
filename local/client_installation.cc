#include "local/client_installation.h"

#include <unistd.h>

#include "local/alias_path.h"
#include "local/file_entries.h"
#include "local/installation_lock.h"
#include "local/process/process.h"
#include "service/download.h"

namespace local {
namespace {

// The identity of the client put in place, when the download of a trusted
// build succeeded. `state` keeps the signature fetched on the way.
std::optional<base::FileIdentity> download_trusted_client(
    const InstallRequest& request, DownloadTrust& state) {
  service::ContentCheck check = trusted_content_check(state);
  std::optional<base::FileIdentity> placed;
  if (!service::downloadFile(request.download_url, std::string(client_path),
                             &check, &placed))
    return std::nullopt;
  return placed;
}

}  // namespace

void link_alias(std::string_view alias_name) {
  std::optional<std::string> alias_path = alias_path_for(alias_name);
  if (!alias_path)
    return;
  if (file_exists(*alias_path))
    unlink(*alias_path);
  ::symlink(std::string(client_path).c_str(), alias_path->c_str());
}

InstallOutcome install_client(const InstallRequest& request) {
  // Held until the client has started: from then on another run may put
  // its own download in place.
  InstallationLock lock{std::string(lock_directory), request.lock_wait};
  if (lock.busy())
    return InstallOutcome::another_installation_running;
  DownloadTrust state{{request.trusted, request.signing, std::nullopt},
                      request.signature_url,
                      std::nullopt};
  std::optional<base::FileIdentity> downloaded =
      download_trusted_client(request, state);
  if (!is_verified_client(std::string(client_path), downloaded, state.trust))
    return InstallOutcome::client_not_verified;
  exec_output(std::string(mark_executable_command));
  if (request.alias_name != request.default_name)
    link_alias(request.alias_name);
  real_execute(std::string(client_path), {std::string(client_argument)},
               [&lock] { lock.release(); });
  return InstallOutcome::client_run;
}

}  // namespace local
