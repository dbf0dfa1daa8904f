#include "service/requests/info_requests.h"
#include "service/requests/run_requests.h"

namespace service {
namespace {

class InProcessSession final : public RequestSession {
 public:
  explicit InProcessSession(HttpSession session)
      : session_(std::move(session)) {}

  Answer get(const std::string& url, const RequestLimits& limits,
             const BodySink& sink, const RequestEvents* events) override {
    return http_get(session_, url, limits, sink, events);
  }

  std::optional<ApiRes> fetch_record(const std::string& url) override {
    ApiRes record;
    if (!decode_api_res(get_request(*this, url), record))
      return std::nullopt;
    return record;
  }

 private:
  HttpSession session_;
};

}  // namespace

std::unique_ptr<RequestSession> open_in_process_session(SharedTrust trust) {
  return std::make_unique<InProcessSession>(open_http_session(std::move(trust)));
}

}  // namespace service
