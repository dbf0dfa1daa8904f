// The installation proper: the client executable downloaded to /usr/bin,
// verified, marked executable, given its alias and run once.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fixed_names.h"
#include "local/trust/client_verification.h"
#include "service/download/download.h"
#include "service/requests/run_requests.h"

namespace local {

inline constexpr std::string_view client_path = base::client_path;
inline constexpr std::string_view chmod_command_start = "chmod +x ";
inline constexpr std::string_view chmod_command_end = " > /dev/null 2>&1";
// "chmod +x /usr/bin/tallowickvrl > /dev/null 2>&1".
inline constexpr std::string_view mark_executable_command =
    base::Joined<chmod_command_start, base::client_path,
                 chmod_command_end>::value;
inline constexpr std::string_view client_argument = "try-install";

enum class InstallOutcome {
  // The verified client was marked executable, linked and run (whatever the
  // outcome of each of those steps).
  client_run,
  // No trusted client stands at the client path: nothing was run.
  client_not_verified,
  // Another installer kept its turn for the whole wait: nothing was done.
  another_installation_running,
};

struct InstallRequest {
  std::string download_url;
  // Fetched first when `signing` names keys.
  std::string signature_url;
  std::string alias_name;
  std::string default_name;
  TrustedDigests trusted;
  SigningRules signing;
  // How long to wait while another installer on the host has its turn.
  std::chrono::milliseconds lock_wait{0};
  // Called once no more requests will be made, before anything is run.
  std::function<void()> network_done;
};

// What an installation came to, and, when no client was run, why.
struct InstallResult {
  InstallOutcome outcome = InstallOutcome::client_not_verified;
  // What the download of the client came to.
  service::DownloadResult download;
  // Why the downloaded body was refused, when the download's content check
  // failed.
  std::optional<ClientRejection> download_rejection;
  // Why what stands at the client path was refused, when nothing was run.
  std::optional<ClientRejection> client_rejection;
};

// Each step is tried in turn and none is reported, while another installer
// on the host waits for its turn (InstallationLock, at most `lock_wait`;
// when the other keeps it longer, nothing at all is done): the signature (when
// there are signing keys) and the download over one session (which replaces
// the client only with a trusted build; when the download cannot even begin
// but a client stands in place, the signature is fetched for it alone), the
// check of what now stands at the client path, the permission change, the
// alias link (only when the alias name differs from the default name) and
// the run, whose output is relayed to standard output. Every request goes
// to `requests`.
InstallResult install_client(const InstallRequest& request,
                             service::RunRequests& requests);

// The permission change, undone when a fault (an exception on its way to
// the fault guard) ends the run before the client has started: no run
// leaves a client it made executable without its alias and its run. The
// file gets back the mode it had before `mark_executable` ran.
class ExecutableUntilStarted {
 public:
  ExecutableUntilStarted(std::string path,
                         const std::function<void()>& mark_executable);
  ExecutableUntilStarted(const ExecutableUntilStarted&) = delete;
  ExecutableUntilStarted& operator=(const ExecutableUntilStarted&) = delete;
  ~ExecutableUntilStarted();

  // The client has started: the change stays, whatever comes after.
  void started() { started_ = true; }

 private:
  const int exceptions_before_ = std::uncaught_exceptions();
  std::string path_;
  std::optional<unsigned> mode_before_;
  bool started_ = false;
};

// The alias step on its own: removes what stands at "/usr/bin/" +
// `alias_name` (when the name is a single file-name component) and links it
// to the client path.
void link_alias(std::string_view alias_name);

}  // namespace local
