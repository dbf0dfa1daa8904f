// The HTTP client that every request of the installer goes through: GET only,
// redirects followed by hand so that each hop gets the proxy of its own
// scheme, certificates verified (the server's and an HTTPS proxy's, against
// one trust store), connection sockets closed on exec. libcurl stays behind
// this interface: nothing here names it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace service {

// What a session holds: libcurl's handle, which keeps connections (and TLS
// sessions) open between requests to the same host, and what the trust
// store allows. Defined where libcurl is used.
struct HttpSessionState;
struct HttpSessionStateDeleter {
  void operator()(HttpSessionState* state) const;
};

// The trust store as sessions read it, read once for all of them (so that
// it can be read before the process that uses it gives up the right to).
struct SessionTrust;
using SharedTrust = std::shared_ptr<SessionTrust>;
struct TrustStore;

// One client. Everything it holds is released when it goes out of scope.
// An empty one (no state) makes every request fail as a transport failure.
struct HttpSession {
  std::unique_ptr<HttpSessionState, HttpSessionStateDeleter> state;
};

// A session with `trust` when given, else the trust store found now. An
// empty session when libcurl cannot be set up.
HttpSession open_http_session(SharedTrust trust = nullptr);

// The trust store found now, loaded at once (its bundle read; the
// certificate directories are read as chains need them).
SharedTrust read_trust_store();
// Where `trust` was found.
const TrustStore& where_of(const SessionTrust& trust);

struct RequestLimits {
  // Whole request, redirects and body included; zero for none.
  std::chrono::milliseconds total{0};
  // Each connection attempt; zero for libcurl's default.
  std::chrono::milliseconds connect{0};
  // The transfer is abandoned when it moves fewer than `low_speed_bytes` a
  // second for `low_speed_time`; zero time for no such check.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Only a 200 answer's body reaches the sink; another final answer's body
  // is dropped as a redirect's is (see `dropped_body_limit`).
  bool body_of_200_only = false;
  // Each read from the connection takes up to this much (zero: libcurl's
  // 16 KiB); large bodies then cost fewer system calls.
  long receive_buffer_bytes = 0;
};

// Receives the body of the final answer piece by piece; returns false to stop
// the transfer.
using BodySink = std::function<bool(std::string_view piece)>;

// Why a request got no answer.
enum class HttpFailure {
  none,
  no_session,            // libcurl could not be set up
  unusable_trust_store,  // an https hop, or an HTTPS proxy, with no bundle
  transport,             // name, connection, TLS, framing, or the time limit
  transfer_coding,       // an answer framed with a coding other than chunked
  bad_redirect,          // a Location that cannot be resolved
  too_many_redirects,    // the last request allowed was answered by a redirect
};
// The last of them: a relay of answers refuses any number beyond.
inline constexpr HttpFailure last_http_failure = HttpFailure::too_many_redirects;

struct Answer {
  // The final answer's status line and headers arrived in full.
  bool answered = false;
  long status = 0;
  // The final answer's body was read to its end and the sink took all of it.
  bool body_complete = false;
  // Set when `answered` is false.
  HttpFailure failure = HttpFailure::none;
  // The request's whole time limit (`RequestLimits::total`) ended it.
  bool out_of_time = false;
};

// What a request tells of itself as it goes, for whoever relays it.
struct RequestEvents {
  // Each request of a chain after the first is about to be made.
  std::function<void()> next_hop;
  // The final answer's status line and headers are in, before its body.
  std::function<void(long status)> final_answer;
};

// At most this much of a body that is dropped (a redirect answer's, or one
// that `body_of_200_only` keeps from the sink) is read, so that a short one
// leaves its connection ready for the next request; a longer one ends that
// transfer (its connection is not used again). A redirect is followed all
// the same, its headers having arrived in full.
inline constexpr std::size_t dropped_body_limit = 64 * 1024;

// At most this many requests in one chain: the first and nine redirects.
inline constexpr int max_requests_per_chain = 10;

// Sends a GET for `url`, following redirects (301, 302, 303, 307, 308 with a
// Location) to http and https URLs while the chain stays within
// `max_requests_per_chain` requests. A redirect answer to the last allowed
// request leaves `answered` false. Bodies of redirect answers are dropped
// (see `dropped_body_limit`); the sink sees only the final answer's.
//
// An answer is the final status line (an interim 1xx answer is not one) and
// the header lines up to the blank line after it; lines after the body (a
// chunked body's trailer) are not its headers. A proxy's answer to CONNECT
// is never taken for the server's. No transfer coding but chunked is
// decoded: an answer that names another is no answer at all. A content
// coding is never undone: the sink gets the body as it was sent.
Answer http_get(HttpSession& session, const std::string& url,
                const RequestLimits& limits, const BodySink& sink,
                const RequestEvents* events = nullptr);

}  // namespace service
