#include "local/client_installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "local/alias_path.h"
#include "local/file_entries.h"
#include "local/installation_lock.h"
#include "local/process/process.h"
#include "service/download/download.h"

namespace local {
namespace {

// Downloads the client through a check that lets only a trusted build
// replace it; `state` keeps the signature fetched on the way, and why the
// body was refused. When the download could not begin and a client stands
// in place, the signature is fetched for that one.
service::DownloadResult download_trusted_client(const InstallRequest& request,
                                                service::RunRequests& requests,
                                                DownloadTrust& state) {
  service::ContentCheck check = trusted_content_check(state);
  service::DownloadResult result = service::download_file(
      requests, request.download_url, std::string(client_path), &check);
  // A body that broke off leaves its digests unfinished.
  state.digests.reset();
  if (result.failure == service::DownloadFailure::no_part_file &&
      file_exists(std::string(client_path))) {
    const std::unique_ptr<service::RequestSession> session =
        requests.open_session();
    fetch_client_signature(state, *session);
  }
  return result;
}

}  // namespace

ExecutableUntilStarted::ExecutableUntilStarted(
    std::string path, const std::function<void()>& mark_executable)
    : path_(std::move(path)) {
  struct stat before {};
  if (::stat(path_.c_str(), &before) == 0)
    mode_before_ = before.st_mode & 07777;
  mark_executable();
}

ExecutableUntilStarted::~ExecutableUntilStarted() {
  if (!started_ && mode_before_ &&
      std::uncaught_exceptions() > exceptions_before_)
    ::chmod(path_.c_str(), *mode_before_);
}

void link_alias(std::string_view alias_name) {
  std::optional<std::string> alias_path = alias_path_for(alias_name);
  if (!alias_path)
    return;
  if (file_exists(*alias_path))
    unlink(*alias_path);
  ::symlink(std::string(client_path).c_str(), alias_path->c_str());
}

InstallResult install_client(const InstallRequest& request,
                             service::RunRequests& requests) {
  // Held until the client has started: from then on another run may put
  // its own download in place.
  InstallationLock lock{std::string(lock_directory), request.lock_wait};
  InstallResult result;
  if (lock.busy()) {
    result.outcome = InstallOutcome::another_installation_running;
    return result;
  }
  DownloadTrust state;
  state.trust = {request.trusted, request.signing, {}};
  state.signature_url = request.signature_url;
  result.download = download_trusted_client(request, requests, state);
  if (request.network_done)
    request.network_done();
  result.download_rejection = state.rejection;
  result.client_rejection = rejection_of_client(
      std::string(client_path), result.download.placed, state.trust);
  if (result.client_rejection)
    return result;
  ExecutableUntilStarted executable(std::string(client_path), [] {
    exec_output(std::string(mark_executable_command));
  });
  if (request.alias_name != request.default_name)
    link_alias(request.alias_name);
  real_execute(std::string(client_path), {std::string(client_argument)},
               [&lock, &executable] {
                 executable.started();
                 lock.release();
               });
  result.outcome = InstallOutcome::client_run;
  return result;
}

}  // namespace local
