#include "service/requests/info_requests.h"

#include <cstddef>

namespace service {
namespace {

// A probe reads at most this much of a body before it gives up on keeping
// the connection.
constexpr std::size_t probe_drain_limit = 64 * 1024;

RequestLimits info_limits() {
  RequestLimits limits;
  limits.total = info_request_time_limit;
  return limits;
}

}  // namespace

int get_http_response_code(RequestSession& session, const std::string& url) {
  std::size_t drained = 0;
  BodySink drain = [&drained](std::string_view piece) {
    drained += piece.size();
    return drained <= probe_drain_limit;
  };
  Answer answer = session.get(url, info_limits(), drain);
  if (!answer.answered)
    return no_answer_status;
  return static_cast<int>(answer.status);
}

std::string get_request(RequestSession& session, const std::string& url) {
  // Room for the longest body kept, taken at once: only the pages written
  // become resident, and the text never moves while it grows, so a body
  // near the limit costs its own size rather than the copies of doubling.
  std::string body;
  body.reserve(info_body_limit);
  BodySink collect = [&body](std::string_view piece) {
    if (piece.size() > info_body_limit - body.size())
      return false;  // Cut off: the text is then empty, as for a broken body.
    body.append(piece);
    return true;
  };
  Answer answer = session.get(url, info_limits(), collect);
  if (!answer.answered || !answer.body_complete)
    return {};
  if (answer.status != 200 && answer.status != 403)
    return {};
  return body;
}

std::optional<ApiRes> fetch_info_record(RequestSession& session,
                                        const std::string& url) {
  return session.fetch_record(url);
}

}  // namespace service
