// Fetching a file over HTTP into place, complete or not at all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_identity.h"
#include "service/http/http_client.h"
#include "service/requests/run_requests.h"

namespace service {

// Gives `sink` the whole body again from its start, in pieces; false (errno
// says why) when it cannot.
using ContentReader =
    std::function<bool(const std::function<void(std::string_view)>& sink)>;

// A check that the downloaded bytes must pass before they may replace the
// destination: `prepare` (if set) is called once with the download's session
// before the file is requested, and may make requests of its own over it;
// `consume` sees every piece of the body in order, `passes` is asked once at
// the end, with a way to read the body again (from the new file) should it
// need something that `consume` did not keep; before `passes` is asked the
// file holds the whole body. What `consume` is given is what the file
// holds: each buffer of the new file once it has been written to it whole.
// It runs on a thread of the download's own where one can be started (the
// download waits for it before `passes`), else inline; it must not throw
// (a check whose `consume` threw does not pass).
struct ContentCheck {
  std::function<void(std::string_view piece)> consume;
  std::function<bool(const ContentReader& read_again)> passes;
  std::function<void(RequestSession& session)> prepare = nullptr;
};

// No request waits longer than this to connect.
inline constexpr std::chrono::seconds download_connect_limit{30};
// A download that moves fewer than `download_low_speed_bytes` a second for
// `download_low_speed_time` is abandoned; a slow but working link is not.
inline constexpr long download_low_speed_bytes = 1024;
inline constexpr std::chrono::seconds download_low_speed_time{60};

// A download (its redirects and body included) that has not ended after
// this long is abandoned, however fast it still moves: an honest client's
// download ends long before it on a slow but working link, while a network
// that trickles just above the low-speed limit would otherwise hold the
// installation lock for hours. Defined on its own
// (download_time_limit.cc), so that a test build can link a shorter one.
extern const std::chrono::seconds download_time_limit;

// Each read from the connection takes up to this much of the body: with
// libcurl's default of 16 KiB a 256 MiB download on a veth pair takes 1.2
// times as long; on slower links the two are level.
inline constexpr long download_receive_buffer_bytes = 256 * 1024;

// Why a download did not put its file in place.
enum class DownloadFailure {
  no_part_file,   // No new file could be made beside the destination.
  transport,      // No answer came (connection, TLS, redirects, time).
  transfer_coding,  // The answer named a transfer coding that is refused.
  time_limit,     // The download ran past `download_time_limit`.
  status,         // The final answer's status was not 200.
  broken_body,    // The body broke off before its end.
  too_long,       // The body passed the limit it was fetched with.
  no_space,       // The file system's free space would have run out.
  cannot_write,   // Writing the new file failed.
  content_check,  // The body did not pass the content check.
  commit,         // The complete file could not take the destination's place.
};

struct DownloadResult {
  std::optional<DownloadFailure> failure;  // Nothing: the file is in place.
  long status = 0;  // The final answer's status, when one came.
  int error = 0;    // errno, for no_part_file, cannot_write and commit.
  // On success, the identity of the file put in place (nothing if it could
  // not be learnt): a file this process created, which no one but its owner
  // could write while it was written.
  std::optional<base::FileIdentity> placed;

  bool ok() const { return !failure; }
};

// Fetches `url` into `path`. Succeeds only when the whole body of a 200
// answer (after redirects) passed `check` (if given) and has replaced
// whatever stood at `path`, in one step. On every other path the result
// says why, and the destination keeps its content and permission bits (or
// stays absent). When no file can be created beside `path`, no request is
// made. The new content has no name in the directory until it is complete
// and has passed the check, wherever the file system allows that.
// Every request goes to `requests`.
DownloadResult download_file(RunRequests& requests, const std::string& url,
                             const std::string& path,
                             const ContentCheck* check = nullptr);

// The same, as the design names it, with no check and its requests made in
// this process: true only when the file is in place.
bool downloadFile(const std::string& url, const std::string& path);

struct CompanionBody {
  std::string body;
  DownloadResult result;  // `placed` stays empty.
};

// Fetches `url` over `session` under the download's rules (redirects,
// proxies, time limits) and gives its body when the final answer is a 200
// whose whole body, at most `limit` bytes, arrived. A longer body is cut off
// once it passes the limit.
CompanionBody fetch_companion(RequestSession& session, const std::string& url,
                              std::size_t limit);

}  // namespace service
