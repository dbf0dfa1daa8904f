// The two requests the driver makes to the info endpoint. Both hide every
// transport failure behind a plain result.
#pragma once

#include <cstddef>
#include <string>

#include <optional>

#include "service/http/http_client.h"
#include "service/protocol/info_record.h"
#include "service/requests/run_requests.h"

namespace service {

// The status the driver reads as "no answer at all" as well as a real 500.
inline constexpr int no_answer_status = 500;

// Each info request, redirects and body included, ends within this time.
inline constexpr std::chrono::seconds info_request_time_limit{20};

// Sends a GET and returns the final answer's status, or `no_answer_status` on
// any transport failure. The body is not wanted: a short one is drained so
// that the connection can serve the next request, a long one is cut off.
int get_http_response_code(RequestSession& session, const std::string& url);

// The fetch keeps at most this much of a body; a real record is well under
// a kilobyte. Decoding a body that is one long string costs about three
// times its size again (the JSON library's lexer holds the string twice and
// grows its text by doubling), so this limit keeps a whole run, libraries
// included, well under 64 MiB.
inline constexpr std::size_t info_body_limit = 8 * 1024 * 1024;

// Sends a GET and returns the whole body when the final status is 200 or 403,
// and the empty text on any other status, on a transport failure, when the
// body cannot be read to its end, or when it is longer than
// `info_body_limit` (the transfer then stops at once).
std::string get_request(RequestSession& session, const std::string& url);

// The fetch (`get_request`) and its body decoded (`decode_api_res`):
// nothing when it does not decode, an empty body included. Where the
// network child makes the run's requests, it fetches and decodes, and only
// the fields the run uses (Status, Msg, Reseller_cmd) come back.
std::optional<ApiRes> fetch_info_record(RequestSession& session,
                                        const std::string& url);

}  // namespace service
