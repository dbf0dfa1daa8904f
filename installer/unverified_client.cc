/*
 * Turns the outcome of a failed installation into one line of text. unverified_client_message
 * wraps unverified_client_reason, which draws on two sources: the result of the download, and the
 * rejection of what stands at the client path. A refused body and a refused client share
 * rejection_reason, so its wordings have to read properly for both. The functions here only return
 * text; run_installer prints it.
 */
#include "installer/unverified_client.h"

#include <cstring>
#include <string_view>

#include "base/fixed_names.h"
#include "local/trust/minisign_key_id.h"

namespace installer {
namespace {

using local::ClientFault;
using local::ClientRejection;
using local::SignatureRefusal;
using service::DownloadFailure;

std::string system_error(int error) {
  // Zero means that no system error was recorded; strerror would word it as a success, which would
  // contradict the failure being reported.
  return error == 0 ? "unknown error" : std::strerror(error);
}

std::string signature_reason(const local::SignatureVerdict& verdict) {
  // There is no default label, so a compiler that checks enum switches can point out an enumerator
  // without a wording. The return after the switch covers values outside the enumerators.
  switch (verdict.refusal) {
    case SignatureRefusal::not_fetched:
      return "no signature came for it";
    case SignatureRefusal::not_minisign:
      return "its signature is not a minisign signature";
    case SignatureRefusal::legacy_form:
      return "its signature is in minisign's legacy form";
    case SignatureRefusal::unknown_key:
      return "signed by key " + std::string(local::key_id_text(verdict.key_id).view()) +
             ", which this installer does not trust";
    case SignatureRefusal::comment_changed:
      return "its signature was altered after signing";
    case SignatureRefusal::other_file:
      return "signature made for another file name";
    case SignatureRefusal::below_floor:
      return "signature older than the oldest accepted";
    case SignatureRefusal::other_content:
      return "the file does not match its signature";
  }
  return "its signature was refused";
}

std::string rejection_reason(const ClientRejection& rejection) {
  const std::string path(local::client_path);
  switch (rejection.fault) {
    case ClientFault::missing:
      return "nothing at " + path;
    case ClientFault::not_regular_file:
      return path + " is not a regular file";
    case ClientFault::unreadable:
      return "cannot read " + path + ": " + system_error(rejection.error);
    case ClientFault::not_root_owned:
      // This wording and the three after it print rejection.where instead of the fixed client
      // path, so whoever reports one of these faults must fill it in, or the sentence loses its
      // subject.
      return rejection.where + " is not owned by root";
    case ClientFault::writable_by_others:
      return rejection.where + " is writable by group or others";
    case ClientFault::directory_not_root_owned:
      return "directory " + rejection.where +
             " on its way is not owned by root";
    case ClientFault::directory_writable_by_others:
      return "directory " + rejection.where +
             " on its way is writable by group or others";
    case ClientFault::check_unfinished:
      return "the installer could not finish checking it";
    case ClientFault::digest_not_listed:
      return "its SHA-256 digest is not that of a trusted build";
    case ClientFault::signature_refused:
      return signature_reason(rejection.signature);
  }
  return "not trusted";
}

std::string download_reason(const service::DownloadResult& download) {
  const std::string directory(base::command_directory);
  // The failure is dereferenced unchecked, so this may be called only for a download that has one.
  // unverified_client_reason sees to that by handling ok() first.
  switch (*download.failure) {
    case DownloadFailure::no_part_file:
    case DownloadFailure::cannot_write:
      return "cannot write " + directory + ": " + system_error(download.error);
    case DownloadFailure::commit:
      return "cannot replace " + std::string(local::client_path) + ": " +
             system_error(download.error);
    case DownloadFailure::transport:
      return "download failed: no answer";
    case DownloadFailure::transfer_coding:
      return "download failed: refused transfer coding";
    case DownloadFailure::time_limit:
      return "download failed: past its time limit";
    case DownloadFailure::status:
      return "download failed: HTTP " + std::to_string(download.status);
    case DownloadFailure::broken_body:
      return "download failed: the connection broke off";
    case DownloadFailure::too_long:
      return "download failed: too long";
    case DownloadFailure::no_space:
      return "download failed: not enough free space in " + directory;
    case DownloadFailure::content_check:
      // Reached only when no download_rejection came with the failed check; otherwise
      // failed_download_reason has already given the specific reason.
      return "the download was refused";
  }
  return "download failed";
}

// Why the download put no trusted client in place.
std::string failed_download_reason(const local::InstallResult& result) {
  if (result.download.failure == DownloadFailure::content_check &&
      result.download_rejection)
    return rejection_reason(*result.download_rejection);
  return download_reason(result.download);
}

}  // namespace

std::string unverified_client_reason(const local::InstallResult& result) {
  // After a download that succeeded, only the check of the client path can have stopped the run,
  // so its rejection is the whole reason.
  if (result.download.ok())
    return result.client_rejection ? rejection_reason(*result.client_rejection)
                                   : "not trusted";
  // The download's failure comes first and an exposed client is appended. A transport failure with
  // a group-writable client, when is_exposure holds for that fault, gives "download failed: no
  // answer; PATH is writable by group or others". Other client rejections are left out here.
  std::string reason = failed_download_reason(result);
  // An earlier client that someone but root could have changed is named
  // too: that is for the administrator to put right.
  if (result.client_rejection &&
      local::is_exposure(result.client_rejection->fault))
    reason += "; " + rejection_reason(*result.client_rejection);
  return reason;
}

std::string unverified_client_message(const local::InstallResult& result) {
  return "The client executable could not be verified (" +
         unverified_client_reason(result) + "); it was not installed or run.";
}

}  // namespace installer
