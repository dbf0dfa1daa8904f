// The HTTP client that every request of the installer goes through: GET only,
// redirects followed by hand so that each hop gets the proxy of its own
// scheme, certificates verified, connection sockets closed on exec.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/trust_store_lookup.h"

namespace service {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// One client: a libcurl handle, which keeps connections (and TLS sessions)
// open between requests to the same host. Everything it holds is released
// when it goes out of scope.
struct HttpSession {
  // The store the handle's TLS contexts take their trust from; it outlives
  // the handle.
  std::unique_ptr<TrustStoreLoader> trust;
  CurlEasy handle;
  // The trust store's bundle cannot be used (SSL_CERT_FILE names no regular
  // file), so no https request can be verified: each fails at once, as a
  // transport failure, the way it would with a bundle that is missing.
  bool refuses_https = false;
};

// An empty session (no handle) when libcurl cannot be set up; every request
// through it then fails as a transport failure.
HttpSession open_http_session();

// Lets each read from the connection take up to `bytes` (libcurl's default
// is 16 KiB); large bodies then cost fewer system calls.
void set_receive_buffer(HttpSession& session, long bytes);

struct RequestLimits {
  // Whole request, redirects and body included; zero for none.
  std::chrono::milliseconds total{0};
  // Each connection attempt; zero for libcurl's default.
  std::chrono::milliseconds connect{0};
  // The transfer is abandoned when it moves fewer than `low_speed_bytes` a
  // second for `low_speed_time`; zero time for no such check.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

// Receives the body of the final answer piece by piece; returns false to stop
// the transfer.
using BodySink = std::function<bool(std::string_view piece)>;

struct Answer {
  // The final answer's status line and headers arrived in full.
  bool answered = false;
  long status = 0;
  // The final answer's body was read to its end and the sink took all of it.
  bool body_complete = false;
};

// At most this much of a redirect answer's body is read; a longer one ends
// that transfer (its connection is not used again) and the redirect is
// followed all the same, its headers having arrived in full.
inline constexpr std::size_t redirect_body_limit = 64 * 1024;

// At most this many requests in one chain: the first and nine redirects.
inline constexpr int max_requests_per_chain = 10;

// Sends a GET for `url`, following redirects (301, 302, 303, 307, 308 with a
// Location) to http and https URLs while the chain stays within
// `max_requests_per_chain` requests. A redirect answer to the last allowed
// request leaves `answered` false. Bodies of redirect answers are dropped
// (see `redirect_body_limit`); the sink sees only the final answer's. A
// proxy's answer to CONNECT is never taken for the server's.
Answer http_get(HttpSession& session, const std::string& url,
                const RequestLimits& limits, const BodySink& sink);

}  // namespace service
