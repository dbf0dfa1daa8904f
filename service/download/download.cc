#include "service/download/download.h"

#include <cerrno>

#include "base/replacement_file.h"
#include "base/write_follower.h"

namespace service {
namespace {

RequestLimits download_limits() {
  RequestLimits limits;
  limits.total = download_time_limit;
  limits.connect = download_connect_limit;
  limits.low_speed_bytes = download_low_speed_bytes;
  limits.low_speed_time = download_low_speed_time;
  // Nothing but a 200's body is written, checked or kept.
  limits.body_of_200_only = true;
  limits.receive_buffer_bytes = download_receive_buffer_bytes;
  return limits;
}

DownloadResult failed(DownloadFailure failure, long status = 0, int error = 0) {
  return {failure, status, error, std::nullopt};
}

// Why an answer gave no whole 200 body, or nothing when it did.
std::optional<DownloadFailure> answer_failure(const Answer& answer) {
  if (answer.out_of_time)
    return DownloadFailure::time_limit;
  if (!answer.answered)
    return answer.failure == HttpFailure::transfer_coding
               ? DownloadFailure::transfer_coding
               : DownloadFailure::transport;
  if (answer.status != 200)
    return DownloadFailure::status;
  if (!answer.body_complete)
    return DownloadFailure::broken_body;
  return std::nullopt;
}

// Hands the file's written buffers to `follower` for as long as it lives.
class FollowedFile {
 public:
  FollowedFile(base::ReplacementFile& file, base::WriteFollower* follower)
      : file_(file) {
    file_.follow_with(follower);
  }
  FollowedFile(const FollowedFile&) = delete;
  FollowedFile& operator=(const FollowedFile&) = delete;
  ~FollowedFile() { file_.follow_with(nullptr); }

 private:
  base::ReplacementFile& file_;
};

DownloadResult from_replacement(const base::ReplacementError& error,
                                DownloadFailure otherwise) {
  switch (error.step) {
    case base::ReplacementStep::create:
      return failed(DownloadFailure::no_part_file, 0, error.error);
    case base::ReplacementStep::no_space:
      return failed(DownloadFailure::no_space, 200);
    case base::ReplacementStep::write:
      return failed(DownloadFailure::cannot_write, 200, error.error);
    default:
      return failed(otherwise, 200, error.error);
  }
}

// Sends the request and streams the body into `file`; `check` (if any) is
// given each buffer of it once the file holds it. The session is closed
// when this returns, before the file is.
DownloadResult fetch_into(RunRequests& requests, const std::string& url,
                          base::ReplacementFile& file,
                          const ContentCheck* check) {
  const std::unique_ptr<RequestSession> session = requests.open_session();
  if (check != nullptr && check->prepare)
    check->prepare(*session);
  std::optional<base::WriteFollower> follower;
  if (check != nullptr)
    follower.emplace(file.descriptor(),
                     base::ReplacementFile::write_buffer_bytes, check->consume);
  FollowedFile followed(file, follower ? &*follower : nullptr);
  BodySink write_piece = [&file](std::string_view piece) {
    return file.write(piece);
  };
  Answer answer = session->get(url, download_limits(), write_piece);
  // A whole body is written out at once, and its write-back begins while
  // the check decides.
  const bool whole_body =
      answer.answered && answer.status == 200 && answer.body_complete;
  if (whole_body && file.finish_writing() && follower &&
      !follower->finish(file.written_out()))
    return failed(DownloadFailure::content_check, answer.status);
  // A body that the file refused stopped the transfer: the file says why.
  if (answer.answered && answer.status == 200 && file.error())
    return from_replacement(*file.error(), DownloadFailure::cannot_write);
  if (std::optional<DownloadFailure> failure = answer_failure(answer))
    return failed(*failure, answer.status);
  return {std::nullopt, answer.status, 0, std::nullopt};
}

}  // namespace

CompanionBody fetch_companion(RequestSession& session, const std::string& url,
                              std::size_t limit) {
  CompanionBody fetched;
  bool too_long = false;
  BodySink keep_piece = [&fetched, &too_long, limit](std::string_view piece) {
    if (piece.size() > limit - fetched.body.size()) {
      too_long = true;
      return false;
    }
    fetched.body.append(piece);
    return true;
  };
  Answer answer = session.get(url, download_limits(), keep_piece);
  fetched.result.status = answer.status;
  if (answer.answered && answer.status == 200 && too_long)
    fetched.result.failure = DownloadFailure::too_long;
  else
    fetched.result.failure = answer_failure(answer);
  if (!fetched.result.ok())
    fetched.body.clear();
  return fetched;
}

DownloadResult download_file(RunRequests& requests, const std::string& url,
                             const std::string& path,
                             const ContentCheck* check) {
  base::remove_leftover_parts(path);
  base::ReplacementFile file(path);
  if (!file.valid())
    return from_replacement(file.error().value_or(base::ReplacementError{
                                base::ReplacementStep::create, EIO}),
                            DownloadFailure::no_part_file);
  DownloadResult result = fetch_into(requests, url, file, check);
  if (!result.ok())
    return result;
  const ContentReader read_again =
      [&file](const std::function<void(std::string_view)>& sink) {
        return file.read_back(sink);
      };
  if (check != nullptr && !check->passes(read_again))
    return failed(DownloadFailure::content_check, result.status);
  if (base::ReplacementResult committed = file.commit(); !committed)
    return from_replacement(*committed.error, DownloadFailure::commit);
  result.placed = file.identity();
  return result;
}

bool downloadFile(const std::string& url, const std::string& path) {
  InProcessRequests requests;
  return download_file(requests, url, path).ok();
}

}  // namespace service
