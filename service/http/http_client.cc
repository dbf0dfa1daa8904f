#include "service/http/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <exception>
#include <new>
#include <optional>

#include "base/ascii_text.h"
#include "service/http/environment.h"
#include "service/http/trust_store.h"
#include "service/http/trust_store_load.h"

namespace service {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Where the session's trust store is, and the store itself once the first
// TLS context of the session has needed it (a session that only speaks
// plain HTTP never reads the bundle); every later context, the server's and
// an HTTPS proxy's alike, shares that one.
struct SessionTrust {
  TrustStore where;
  std::optional<LoadedTrustStore> loaded;

  X509_STORE* store() {
    if (!loaded)
      loaded = load_trust_store(where);
    return loaded->store.get();
  }
};

struct HttpSessionState {
  // Outlives the handle, whose TLS contexts hold references to its store;
  // shared by every session opened with the same trust.
  SharedTrust trust;
  CurlEasy handle;

  // The trust store's bundle cannot be used (SSL_CERT_FILE names no regular
  // file), so nothing can be verified: each https hop, and each hop through
  // an HTTPS proxy, fails at once, as it would with a bundle that is missing.
  bool refuses_tls() const { return !trust->where.bundle_usable; }
};

void HttpSessionStateDeleter::operator()(HttpSessionState* state) const {
  delete state;
}

namespace {

using Clock = std::chrono::steady_clock;

// What one request of a chain saw; reset before every request.
struct Hop {
  const BodySink* sink = nullptr;
  const RequestEvents* events = nullptr;
  long status = 0;              // Of the latest status line.
  bool headers_done = false;    // The final answer's headers are all in.
  std::string location;         // The current answer's first Location value.
  bool refused_coding = false;  // It names a transfer coding not decoded.
  bool body_of_200_only = false;
  std::size_t dropped_body_bytes = 0;
  bool dropped_body_cut = false;
  bool sink_stopped = false;
  // What a sink or an event threw; http_get rethrows it once the transfer
  // has ended.
  std::exception_ptr thrown;
};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The code of a status line "HTTP/1.1 302 Found\r\n" (HTTP/2's "HTTP/2 302"
// as well); 0 when it has none.
long status_code_of(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4)
    return 0;
  long code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9')
      return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// An interim answer (100 Continue, 103 Early Hints, ...) is followed by the
// real one on the same request.
bool is_interim(long status) {
  return status >= 100 && status <= 199;
}

// Whether a Transfer-Encoding value names chunked and nothing else (an
// empty value names nothing). libcurl would undo any coding it knows, gzip
// included, which lets a small answer become a body of any size.
bool names_only_chunked(std::string_view value) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view coding = trimmed(value.substr(0, comma));
    if (!coding.empty() && !base::equal_ignoring_case(coding, "chunked"))
      return false;
    value = comma == std::string_view::npos ? std::string_view()
                                            : value.substr(comma + 1);
  }
  return true;
}

// The value of a header line "Name: value\r\n", without the white space
// around it.
std::string_view header_value(std::string_view line) {
  return trimmed(line.substr(line.find(':') + 1));
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// `location` taken relative to `base`, as libcurl itself resolves a Location
// it does not follow; the empty text when it cannot be resolved. Resolved
// here rather than asked of libcurl because libcurl leaves it unresolved
// when the transfer ends early, as it does when a redirect's body is cut.
std::string resolve_location(const std::string& base,
                             const std::string& location) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
    return {};
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

// The proxy for a URL, from the environment: the lower-case variable first,
// then the upper-case one. The empty text means a direct connection.
std::string proxy_for(std::string_view url) {
  if (base::starts_with_ignoring_case(url, "https://"))
    return first_set_variable({"https_proxy", "HTTPS_PROXY"});
  return first_set_variable({"http_proxy", "HTTP_PROXY"});
}

bool follows_redirect(const Hop& hop) {
  return is_redirect_status(hop.status) && !hop.location.empty();
}

// libcurl's callbacks run inside curl_easy_perform's C frames, which no
// exception may cross: one from a sink or an event is kept in the hop and
// ends the transfer (a callback that takes 0 bytes), so that libcurl lets go
// of what the transfer holds; http_get then rethrows it.
template <typename Callback>
size_t taking_exceptions(Hop& hop, Callback callback) noexcept {
  try {
    return callback();
  } catch (...) {
    hop.thrown = std::current_exception();
    return 0;
  }
}

// Sees the status line and header lines of each answer to the request, the
// interim ones included, and then those of the trailer, if any.
size_t see_header_line(Hop& hop, std::string_view line) {
  if (hop.headers_done) {
    // A trailer: its lines came after the body and belong to no answer.
  } else if (base::starts_with_ignoring_case(line, "http/")) {
    hop.status = status_code_of(line);
    hop.location.clear();
  } else if (base::starts_with_ignoring_case(line, "location:")) {
    if (hop.location.empty())
      hop.location = header_value(line);
  } else if (base::starts_with_ignoring_case(line, "transfer-encoding:")) {
    if (!names_only_chunked(header_value(line))) {
      hop.refused_coding = true;
      return 0;  // Ends the transfer before libcurl sets up any decoder.
    }
  } else if (line == "\r\n" || line == "\n") {
    hop.headers_done = !is_interim(hop.status);
    if (hop.headers_done && !follows_redirect(hop) && hop.events != nullptr &&
        hop.events->final_answer)
      hop.events->final_answer(hop.status);
  }
  return line.size();
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  Hop& hop = *static_cast<Hop*>(user);
  return taking_exceptions(hop, [&hop, data, size, count] {
    return see_header_line(hop, std::string_view(data, size * count));
  });
}

size_t take_body_piece(Hop& hop, std::string_view piece) {
  if (follows_redirect(hop) || (hop.body_of_200_only && hop.status != 200)) {
    // The body is of no use: a short one is read past so that the
    // connection can carry the next request, a long one ends the transfer.
    hop.dropped_body_bytes += piece.size();
    if (hop.dropped_body_bytes > dropped_body_limit) {
      hop.dropped_body_cut = true;
      return 0;
    }
    return piece.size();
  }
  if (!(*hop.sink)(piece)) {
    hop.sink_stopped = true;
    return 0;
  }
  return piece.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  Hop& hop = *static_cast<Hop*>(user);
  return taking_exceptions(hop, [&hop, data, size, count] {
    return take_body_piece(hop, std::string_view(data, size * count));
  });
}

// Connection sockets are opened close-on-exec, so that no child process
// started later inherits a connection that the session keeps open. libcurl's
// own socket pairs (its wake-up pair, the threaded resolver's) are not; they
// live no longer than the session, which the callers close before any child
// starts.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC,
                address->protocol);
}

void set_common_options(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's answer to CONNECT is not the server's: only the server's own
  // status line and headers reach the header callback.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // When the time limit ends a request during a name look-up, libcurl's
  // threaded resolver would otherwise wait for the look-up to finish (as
  // long as the name servers make it); this leaves the look-up to end on
  // its own and the request returns at the limit.
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);

  std::string no_proxy = first_set_variable({"no_proxy", "NO_PROXY"});
  curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());
}

void set_limits(CURL* handle, const RequestLimits& limits,
                std::chrono::milliseconds remaining) {
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(remaining.count()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connect.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE,
                   limits.receive_buffer_bytes > 0
                       ? limits.receive_buffer_bytes
                       : static_cast<long>(CURL_MAX_WRITE_SIZE));
}

// libcurl's call for each TLS context it makes. Nothing may leave it but its
// result: an exception would unwind through libcurl's C frames.
CURLcode on_tls_context(CURL*, void* context, void* trust) noexcept {
  try {
    SessionTrust& session_trust = *static_cast<SessionTrust*>(trust);
    return trust_tls_context(static_cast<SSL_CTX*>(context),
                             session_trust.store())
               ? CURLE_OK
               : CURLE_SSL_CACERT_BADFILE;
  } catch (...) {
    return CURLE_SSL_CACERT_BADFILE;
  }
}

// Every TLS context of `handle` takes its trust from `trust`; libcurl's own
// CA locations (a bundle and a directory compiled in) are turned off.
void use_trust_store(CURL* handle, SessionTrust& trust) {
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &trust);
}

Answer failed(HttpFailure why, bool out_of_time = false) {
  Answer answer;
  answer.failure = why;
  answer.out_of_time = out_of_time;
  return answer;
}

// Whether libcurl's `result` came from the whole request's time limit,
// which ends at `deadline`, rather than from the low-speed limit or the
// connect limit. libcurl is given the time left in whole milliseconds and
// ends the transfer by its own clock, so up to a few milliseconds early.
bool ran_out_of_time(CURLcode result, Clock::time_point deadline) {
  constexpr std::chrono::milliseconds early{10};
  return result == CURLE_OPERATION_TIMEDOUT && Clock::now() + early >= deadline;
}

// What libcurl's failure on one hop whose final headers never came in full
// means.
HttpFailure failure_of(const Hop& hop) {
  return hop.refused_coding ? HttpFailure::transfer_coding
                            : HttpFailure::transport;
}

// This process's trust store, found and not read yet.
SharedTrust found_trust_store() {
  auto trust = std::make_shared<SessionTrust>();
  trust->where = find_trust_store();
  return trust;
}

}  // namespace

SharedTrust read_trust_store() {
  SharedTrust trust = found_trust_store();
  trust->store();
  return trust;
}

const TrustStore& where_of(const SessionTrust& trust) {
  return trust.where;
}

HttpSession open_http_session(SharedTrust trust) {
  CurlEasy handle(curl_easy_init());
  if (!handle)
    return {};
  // An unusable bundle is never read: opening a FIFO waits for a writer,
  // before any time limit runs.
  if (!trust)
    trust = found_trust_store();
  set_common_options(handle.get());
  use_trust_store(handle.get(), *trust);
  HttpSession session;
  session.state.reset(
      new HttpSessionState{std::move(trust), std::move(handle)});
  return session;
}

Answer http_get(HttpSession& session, const std::string& url,
                const RequestLimits& limits, const BodySink& sink,
                const RequestEvents* events) {
  if (!session.state)
    return failed(HttpFailure::no_session);
  CURL* handle = session.state->handle.get();
  // No whole limit: a deadline that never comes.
  const bool limited = limits.total.count() > 0;
  const Clock::time_point deadline =
      limited ? Clock::now() + limits.total : Clock::time_point::max();

  std::string current = url;
  for (int request = 1; request <= max_requests_per_chain; ++request) {
    std::chrono::milliseconds remaining{0};
    if (limited) {
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (remaining.count() <= 0)
        return failed(HttpFailure::transport, true);
    }
    const std::string proxy = proxy_for(current);
    if (session.state->refuses_tls() &&
        (base::starts_with_ignoring_case(current, "https://") ||
         base::starts_with_ignoring_case(proxy, "https://")))
      return failed(HttpFailure::unusable_trust_store);
    if (request > 1 && events != nullptr && events->next_hop)
      events->next_hop();
    Hop hop;
    hop.sink = &sink;
    hop.events = events;
    hop.body_of_200_only = limits.body_of_200_only;
    curl_easy_setopt(handle, CURLOPT_URL, current.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
    set_limits(handle, limits, remaining);

    CURLcode result = curl_easy_perform(handle);
    if (hop.thrown)
      std::rethrow_exception(hop.thrown);
    // Out of memory inside libcurl is this host's fault, as in our own code.
    if (result == CURLE_OUT_OF_MEMORY)
      throw std::bad_alloc();
    const bool out_of_time = ran_out_of_time(result, deadline);
    if (!hop.headers_done)
      return failed(failure_of(hop), out_of_time);
    if (!follows_redirect(hop)) {
      Answer answer;
      answer.answered = true;
      answer.status = hop.status;
      answer.body_complete = result == CURLE_OK && !hop.sink_stopped;
      answer.out_of_time = out_of_time;
      return answer;
    }
    // A redirect whose body was cut still had its headers in full; libcurl
    // does not reuse a connection whose transfer ended early.
    if (result != CURLE_OK && !hop.dropped_body_cut)
      return failed(HttpFailure::transport, out_of_time);
    current = resolve_location(current, hop.location);
    if (current.empty())
      return failed(HttpFailure::bad_redirect);
  }
  // The last request allowed was answered with a redirect.
  return failed(HttpFailure::too_many_redirects);
}

}  // namespace service
