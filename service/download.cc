#include "service/download.h"

#include "base/replacement_file.h"

namespace service {
namespace {

RequestLimits download_limits() {
  RequestLimits limits;
  limits.connect = download_connect_limit;
  limits.low_speed_bytes = download_low_speed_bytes;
  limits.low_speed_time = download_low_speed_time;
  return limits;
}

// Sends the request and streams the body into `file`. The session is closed
// when this returns, before the file is.
bool fetch_into(const std::string& url, base::ReplacementFile& file,
                const ContentCheck* check) {
  HttpSession session = open_http_session();
  set_receive_buffer(session, download_receive_buffer_bytes);
  if (check != nullptr && check->prepare)
    check->prepare(session);
  BodySink write_piece = [&file, check](std::string_view piece) {
    if (check != nullptr)
      check->consume(piece);
    return file.write(piece);
  };
  Answer answer = http_get(session, url, download_limits(), write_piece);
  return answer.answered && answer.status == 200 && answer.body_complete;
}

}  // namespace

std::optional<std::string> fetch_companion(HttpSession& session,
                                           const std::string& url,
                                           std::size_t limit) {
  std::string body;
  BodySink keep_piece = [&body, limit](std::string_view piece) {
    if (piece.size() > limit - body.size())
      return false;
    body.append(piece);
    return true;
  };
  Answer answer = http_get(session, url, download_limits(), keep_piece);
  if (!answer.answered || answer.status != 200 || !answer.body_complete)
    return std::nullopt;
  return body;
}

bool downloadFile(const std::string& url, const std::string& path,
                  const ContentCheck* check,
                  std::optional<base::FileIdentity>* placed) {
  base::remove_leftover_parts(path);
  base::ReplacementFile file(path);
  if (!file.valid())
    return false;
  if (!fetch_into(url, file, check))
    return false;
  if (check != nullptr && !check->passes())
    return false;
  if (!file.commit())
    return false;
  if (placed != nullptr)
    *placed = file.identity();
  return true;
}

}  // namespace service
