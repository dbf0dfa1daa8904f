#include "installer/flow.h"

#include <chrono>
#include <cstdlib>

#include "build_settings.h"
#include "installer/console.h"
#include "installer/local_limits.h"
#include "installer/unverified_client.h"
#include "local/client_installation.h"
#include "service/monitor/network_phase.h"
#include "service/protocol/endpoints.h"
#include "service/requests/info_requests.h"
#include "service/requests/run_requests.h"

namespace installer {
namespace {

struct InfoAnswer {
  int status = service::no_answer_status;
  std::optional<service::ApiRes> record;
};

// One probe, a second one only after a 500, then always one fetch, all over
// one session so that they can share a connection. The session is closed
// before this returns, so nothing of it outlives the talk with the service.
InfoAnswer ask_info_endpoint(service::RunRequests& requests,
                             const std::string& url) {
  const std::unique_ptr<service::RequestSession> session =
      requests.open_session();
  InfoAnswer answer;
  answer.status = service::get_http_response_code(*session, url);
  print_empty_line();
  if (answer.status == service::no_answer_status)
    answer.status = service::get_http_response_code(*session, url);
  answer.record = service::fetch_info_record(*session, url);
  return answer;
}

}  // namespace

bool is_version_option(std::span<const std::string_view> arguments) {
  if (arguments.empty())
    return false;
  return arguments.front() == "-v" || arguments.front() == "--version";
}

void print_version(std::span<const std::string_view> arguments) {
  if (!is_version_option(arguments))
    return;
  print_text(build_settings::version);
  // std::exit does not unwind the stack, so locals of the callers are not destroyed.
  std::exit(0);
}

InfoVerdict judge_info_record(int status,
                              std::optional<service::ApiRes> record) {
  InfoVerdict verdict;
  if (status != 200 && status != 403)
    return verdict;
  if (!record) {
    verdict.kind = InfoVerdict::Kind::unreadable;
    return verdict;
  }
  // The verdict can still stay no_usable_answer from here on: a 403 whose Status is, say, "ok"
  // matches neither branch below, and run_installer then ends with just an empty line.
  verdict.record = std::move(*record);
  if (status == 200)
    verdict.kind = InfoVerdict::Kind::accepted;
  else if (verdict.record.Status == "error")
    verdict.kind = InfoVerdict::Kind::refused;
  return verdict;
}

std::string alias_name_for(const service::ApiRes& record) {
  // With Reseller_cmd "abc" the alias is "abcvrl". The default name returned for an empty one
  // equals request.default_name, which makes install_client skip the alias link.
  if (record.Reseller_cmd.empty())
    return std::string(default_name);
  return record.Reseller_cmd + std::string(base::alias_suffix);
}

void run_installer() {
  const std::string url = service::info_url(build_settings::service_host,
                                            build_settings::product_key);
  // A limit that would stop the run part-way ends it here, before a request
  // is made or a line printed.
  require_room_under_local_limits();
  // Every request of the run goes to it, from the first probe to the
  // client's signature; a local limit that keeps its child from being made
  // ends the run here, as a fault, before anything is printed.
  service::NetworkPhase network;
  InfoAnswer answer = ask_info_endpoint(network.requests(), url);
  InfoVerdict verdict = judge_info_record(answer.status, std::move(answer.record));
  switch (verdict.kind) {
    case InfoVerdict::Kind::unreadable:
      errorAlert(unknown_answer_message);
      print_empty_line();
      return;
    case InfoVerdict::Kind::refused:
      errorAlert(verdict.record.Msg);
      print_empty_line();
      return;
    case InfoVerdict::Kind::no_usable_answer:
      print_empty_line();
      return;
    case InfoVerdict::Kind::accepted:
      break;
  }
  local::InstallRequest request;
  request.download_url = service::download_url(build_settings::service_host,
                                               build_settings::product_key);
  request.signature_url = service::signature_url(build_settings::service_host,
                                                 build_settings::product_key);
  request.alias_name = alias_name_for(verdict.record);
  request.default_name = std::string(default_name);
  request.trusted = build_settings::trusted_client_sha256;
  request.signing = {build_settings::client_signing_keys,
                     build_settings::client_signed_after};
  request.lock_wait =
      std::chrono::seconds(build_settings::install_wait_seconds);
  request.network_done = [&network] { network.end(); };
  const local::InstallResult installed =
      local::install_client(request, network.requests());
  switch (installed.outcome) {
    case local::InstallOutcome::client_not_verified:
      errorAlert(unverified_client_message(installed));
      break;
    case local::InstallOutcome::another_installation_running:
      errorAlert(another_installation_message);
      break;
    case local::InstallOutcome::client_run:
      break;
  }
}

}  // namespace installer
