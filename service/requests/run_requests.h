// The one interface the installer asks for the run's requests. Which
// implementation serves a run is chosen once, at its start
// (service/monitor/network_phase.h): the network child, which makes the
// requests and relays what came back, or this process, only where a live
// child reported that the host refuses a step of its confinement that a
// host may lack. The code above asks this interface and never knows which.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "service/http/http_client.h"
#include "service/protocol/info_record.h"

namespace service {

// One session of the run's requests: requests over it may share
// connections. Closed when it goes.
class RequestSession {
 public:
  virtual ~RequestSession() = default;

  // A GET, as http_get makes it (service/http/http_client.h).
  virtual Answer get(const std::string& url, const RequestLimits& limits,
                     const BodySink& sink,
                     const RequestEvents* events = nullptr) = 0;
  // The info fetch (get_request) and its body decoded (decode_api_res):
  // nothing when it does not decode, an empty body included.
  virtual std::optional<ApiRes> fetch_record(const std::string& url) = 0;
};

// Where the run's requests are made.
class RunRequests {
 public:
  virtual ~RunRequests() = default;
  // A new session (the run holds one at a time).
  virtual std::unique_ptr<RequestSession> open_session() = 0;
};

// A session in this process over libcurl, with `trust` when given (else
// the trust store found now).
std::unique_ptr<RequestSession> open_in_process_session(
    SharedTrust trust = nullptr);

// The run's requests made in this process.
class InProcessRequests final : public RunRequests {
 public:
  std::unique_ptr<RequestSession> open_session() override {
    return open_in_process_session();
  }
};

}  // namespace service
