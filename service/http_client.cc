#include "service/http_client.h"

#include <sys/socket.h>

#include <optional>

#include "base/ascii_text.h"
#include "service/environment.h"
#include "service/trust_store.h"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

// What one request of a chain saw; reset before every request.
struct Hop {
  const BodySink* sink = nullptr;
  CURL* handle = nullptr;
  bool headers_done = false;
  std::string location;         // The current answer's first Location value.
  std::optional<bool> follows;  // Known once the headers are in.
  std::size_t redirect_body_bytes = 0;
  bool redirect_body_cut = false;
  bool sink_stopped = false;
};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The value of a header line "Name: value\r\n", without the white space
// around it.
std::string header_value(std::string_view line) {
  std::size_t colon = line.find(':');
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  return std::string(value);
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

size_t on_header(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (base::starts_with_ignoring_case(line, "http/")) {
    // A new status line, after an interim answer.
    hop.headers_done = false;
    hop.location.clear();
  } else if (base::starts_with_ignoring_case(line, "location:")) {
    if (hop.location.empty())
      hop.location = header_value(line);
  } else if (line == "\r\n" || line == "\n") {
    hop.headers_done = true;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  if (!hop.follows) {
    long status = 0;
    curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status);
    hop.follows = is_redirect_status(status) && !hop.location.empty();
  }
  if (*hop.follows) {
    // Its body is of no use: a short one is read past so that the
    // connection can carry the next hop, a long one ends the transfer.
    hop.redirect_body_bytes += size * count;
    if (hop.redirect_body_bytes > redirect_body_limit) {
      hop.redirect_body_cut = true;
      return 0;
    }
    return size * count;
  }
  if (!(*hop.sink)(std::string_view(data, size * count))) {
    hop.sink_stopped = true;
    return 0;
  }
  return size * count;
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
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);

  std::string no_proxy = first_set_variable({"no_proxy", "NO_PROXY"});
  curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());
}

// An unusable bundle is never handed to libcurl: OpenSSL would open it, and
// opening a FIFO waits for a writer, before any time limit runs.
void set_trust_store(CURL* handle, const TrustStore& trust) {
  if (!trust.bundle_file.empty() && trust.bundle_usable)
    curl_easy_setopt(handle, CURLOPT_CAINFO, trust.bundle_file.c_str());
  if (!trust.certificate_dirs.empty())
    curl_easy_setopt(handle, CURLOPT_CAPATH, trust.certificate_dirs.c_str());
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
}

}  // namespace

HttpSession open_http_session() {
  CurlEasy handle(curl_easy_init());
  if (!handle)
    return {};
  const TrustStore trust = find_trust_store();
  set_common_options(handle.get());
  set_trust_store(handle.get(), trust);
  return HttpSession{std::move(handle), !trust.bundle_usable};
}

void set_receive_buffer(HttpSession& session, long bytes) {
  if (session.handle)
    curl_easy_setopt(session.handle.get(), CURLOPT_BUFFERSIZE, bytes);
}

Answer http_get(HttpSession& session, const std::string& url,
                const RequestLimits& limits, const BodySink& sink) {
  CURL* handle = session.handle.get();
  if (handle == nullptr)
    return {};
  const std::optional<Clock::time_point> deadline =
      limits.total.count() > 0
          ? std::optional<Clock::time_point>(Clock::now() + limits.total)
          : std::nullopt;

  std::string current = url;
  for (int request = 1; request <= max_requests_per_chain; ++request) {
    std::chrono::milliseconds remaining{0};
    if (deadline) {
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - Clock::now());
      if (remaining.count() <= 0)
        return {};
    }
    if (session.refuses_https && base::starts_with_ignoring_case(current, "https://"))
      return {};
    Hop hop;
    hop.sink = &sink;
    hop.handle = handle;
    std::string proxy = proxy_for(current);
    curl_easy_setopt(handle, CURLOPT_URL, current.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
    set_limits(handle, limits, remaining);

    CURLcode result = curl_easy_perform(handle);
    if (!hop.headers_done)
      return {};
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (!hop.follows.value_or(is_redirect_status(status) &&
                              !hop.location.empty()))
      return {true, status, result == CURLE_OK && !hop.sink_stopped};
    // A redirect whose body was cut still had its headers in full; libcurl
    // does not reuse a connection whose transfer ended early.
    if (result != CURLE_OK && !hop.redirect_body_cut)
      return {};
    current = resolve_location(current, hop.location);
    if (current.empty())
      return {};
  }
  return {};  // The last request allowed was answered with a redirect.
}

}  // namespace service
