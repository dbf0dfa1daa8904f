#include "service/http_client.h"

#include <sys/socket.h>

#include <optional>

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
  bool location_seen = false;   // The current answer has a Location header.
  std::optional<bool> follows;  // Known once the headers are in.
  bool sink_stopped = false;
};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// The URL the current answer redirects to, or the empty text when it is not
// a redirect that is to be followed.
std::string redirect_target(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (!is_redirect_status(status))
    return {};
  char* location = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr)
    return {};
  return location;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i])
      return false;
  }
  return true;
}

// The proxy for a URL, from the environment: the lower-case variable first,
// then the upper-case one. The empty text means a direct connection.
std::string proxy_for(std::string_view url) {
  if (starts_with_ignoring_case(url, "https://"))
    return first_set_variable({"https_proxy", "HTTPS_PROXY"});
  return first_set_variable({"http_proxy", "HTTP_PROXY"});
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (starts_with_ignoring_case(line, "http/")) {
    // A new status line, after an interim answer.
    hop.headers_done = false;
    hop.location_seen = false;
  } else if (starts_with_ignoring_case(line, "location:")) {
    hop.location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    hop.headers_done = true;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  // libcurl resolves the Location only once the transfer is over, so while
  // the body arrives a redirect is known by its status and header alone.
  if (!hop.follows) {
    long status = 0;
    curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status);
    hop.follows = is_redirect_status(status) && hop.location_seen;
  }
  if (*hop.follows)
    return size * count;
  if (!(*hop.sink)(std::string_view(data, size * count))) {
    hop.sink_stopped = true;
    return 0;
  }
  return size * count;
}

// Sockets are opened close-on-exec, so that no child process started later
// inherits a connection that the session keeps open.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC,
                address->protocol);
}

void set_common_options(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);

  TrustStore trust = find_trust_store();
  if (!trust.bundle_file.empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, trust.bundle_file.c_str());
  if (!trust.certificate_dirs.empty())
    curl_easy_setopt(handle, CURLOPT_CAPATH, trust.certificate_dirs.c_str());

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
}

}  // namespace

HttpSession open_http_session() {
  CurlEasy handle(curl_easy_init());
  if (handle)
    set_common_options(handle.get());
  return HttpSession{std::move(handle)};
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
    std::string next = redirect_target(handle);
    if (next.empty())
      return {true, status, result == CURLE_OK && !hop.sink_stopped};
    if (result != CURLE_OK)
      return {};
    current = std::move(next);
  }
  return {};  // The last request allowed was answered with a redirect.
}

}  // namespace service
