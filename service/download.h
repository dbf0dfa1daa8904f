// Fetching a file over HTTP into place, complete or not at all.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_identity.h"
#include "service/http_client.h"

namespace service {

// A check that the downloaded bytes must pass before they may replace the
// destination: `prepare` (if set) is called once with the download's session
// before the file is requested, and may make requests of its own over it;
// `consume` sees every piece of the body in order, `passes` is asked once at
// the end.
struct ContentCheck {
  std::function<void(std::string_view piece)> consume;
  std::function<bool()> passes;
  std::function<void(HttpSession& session)> prepare = nullptr;
};

// No request waits longer than this to connect.
inline constexpr std::chrono::seconds download_connect_limit{30};
// A download that moves fewer than `download_low_speed_bytes` a second for
// `download_low_speed_time` is abandoned; a slow but working link is not.
inline constexpr long download_low_speed_bytes = 1024;
inline constexpr std::chrono::seconds download_low_speed_time{60};

// Each read from the connection takes up to this much of the body.
inline constexpr long download_receive_buffer_bytes = 256 * 1024;

// Fetches `url` into `path`. Returns true only when the whole body of a 200
// answer (after redirects) passed `check` (if given) and has replaced
// whatever stood at `path`, in one step. On every other path returns false,
// and the destination keeps its content and permission bits (or stays
// absent). When no file can be created beside `path`, no request is made.
// On true, `placed` (if given) receives the identity of the file put at
// `path` (nothing if it could not be learnt): a file this process created,
// which no one but its owner could write while it was written.
bool downloadFile(const std::string& url, const std::string& path,
                  const ContentCheck* check = nullptr,
                  std::optional<base::FileIdentity>* placed = nullptr);

// Fetches `url` over `session` under the download's rules (redirects,
// proxies, time limits) and gives its body: nothing unless the final answer
// is a 200 whose whole body, at most `limit` bytes, arrived. A longer body
// is cut off once it passes the limit.
std::optional<std::string> fetch_companion(HttpSession& session,
                                           const std::string& url,
                                           std::size_t limit);

}  // namespace service
