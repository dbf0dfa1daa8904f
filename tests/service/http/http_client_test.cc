// The HTTP client against the local service, run inside the test sandbox:
// how it reads an answer's framing (interim answers, trailers, transfer
// codings), when it keeps a connection past a redirect's body, and which
// proxy variable it takes. $HTTP_CLIENT_TEST_STATE names the sandbox's
// state directory, whose service log the tests read.
#include "service/http/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_settings.h"
#include "service/download/download.h"
#include "service/requests/info_requests.h"
#include "tests/support/scratch_space.h"
#include "tests/support/service_log.h"

namespace {

// Every request of these tests is made in this process.
service::InProcessRequests in_process;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using service::HttpFailure;

std::string state_dir() {
  const char* dir = std::getenv("HTTP_CLIENT_TEST_STATE");
  return dir == nullptr ? std::string() : dir;
}

std::string url(const std::string& scheme, const std::string& target) {
  return scheme + "://" + std::string(build_settings::service_host) + target;
}

std::string http_url(const std::string& target) {
  return url("http", target);
}

// The service's events since the object was made.
class ServiceLog : public test_support::ServiceLog {
 public:
  ServiceLog() : test_support::ServiceLog(state_dir() + "/service.log") {}
};

struct Collected {
  service::Answer answer;
  std::string body;
};

Collected get(service::RequestSession& session, const std::string& address,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  Collected collected;
  service::RequestLimits limits;
  limits.total = limit;
  collected.answer = session.get(address, limits,
                                 [&collected](std::string_view piece) {
                                   collected.body.append(piece);
                                   return true;
                                 });
  return collected;
}

// What the server sends before, around and after an answer's headers.
struct FramingCase {
  const char* name;
  const char* target;
  bool answered;
  long status;          // when answered
  std::string body;     // when answered
  HttpFailure failure;  // when not
};

void PrintTo(const FramingCase& c, std::ostream* out) {
  *out << c.name;
}

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, OnlyTheFinalHeadersAndNoCodingButChunkedMakeTheAnswer) {
  const FramingCase& c = GetParam();
  ServiceLog log;
  const std::unique_ptr<service::RequestSession> session =
      in_process.open_session();
  // Short, so that the hanging row ends soon; what it must not report is
  // the interim status.
  Collected got = get(*session, http_url(c.target), std::chrono::seconds(2));
  EXPECT_EQ(got.answer.answered, c.answered);
  if (c.answered) {
    EXPECT_EQ(got.answer.status, c.status);
    EXPECT_TRUE(got.answer.body_complete);
    EXPECT_EQ(got.body, c.body);
  } else {
    EXPECT_EQ(got.answer.failure, c.failure);
    EXPECT_EQ(got.body, "");
  }
  EXPECT_EQ(log.connections_for("/trailer/final").size(), 0u)
      << "a Location in a trailer was followed";
}

// The body the service sends with Content-Encoding: gzip, as it is sent.
const std::string gzip_content(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\x2e\xc9\x2f\x4a\x4d\x51"
    "\x48\x2c\x56\x28\x4e\xcd\x2b\xe1\x02\x00\xf2\xc2\x95\x34\x0f\x00\x00"
    "\x00",
    35);

INSTANTIATE_TEST_SUITE_P(
    Answers, Framing,
    testing::Values(
        FramingCase{"ContinueThenClose", "/interim/close", false, 0, "",
                    HttpFailure::transport},
        FramingCase{"EarlyHintsThenNothing", "/interim/hang", false, 0, "",
                    HttpFailure::transport},
        FramingCase{"TwoInterimAnswersThenTheAnswer", "/interim/then-ok", true,
                    200, "after two interim answers\n", HttpFailure::none},
        FramingCase{"ChunkedRedirectWithLocationOnlyInTheTrailer",
                    "/trailer/redirect", true, 302, "", HttpFailure::none},
        FramingCase{"ChunkedBodyWithATrailer", "/trailer/ok", true, 200,
                    "chunked body\n", HttpFailure::none},
        FramingCase{"GzipThenChunked", "/coding/gzip-chunked", false, 0, "",
                    HttpFailure::transfer_coding},
        FramingCase{"GzipAlone", "/coding/gzip", false, 0, "",
                    HttpFailure::transfer_coding},
        FramingCase{"ContentEncodingIsKeptAsSent", "/coding/content-gzip", true,
                    200, gzip_content, HttpFailure::none}),
    [](const testing::TestParamInfo<FramingCase>& info) {
      return info.param.name;
    });

// The info requests see the same: no final answer is no answer at all.
TEST(InfoRequests, SeeNoAnswerInAnInterimAnswerOrAnUndecodedCoding) {
  const std::unique_ptr<service::RequestSession> session =
      in_process.open_session();
  for (const char* target : {"/interim/close", "/coding/gzip-chunked"}) {
    EXPECT_EQ(service::get_http_response_code(*session, http_url(target)),
              service::no_answer_status)
        << target;
    EXPECT_EQ(service::get_request(*session, http_url(target)), "") << target;
  }
}

// A gzip transfer coding of 1 GiB of zeros is about 1 MB on the wire: the
// download fails, as a refused coding, before its first byte is written.
TEST(Download, FailsOnATransferCodedBombWithoutWritingIt) {
  const std::string dir = state_dir() + "/scratch";
  const std::string destination = dir + "/client";
  std::size_t written = 0;
  service::ContentCheck counting{
      [&written](std::string_view piece) { written += piece.size(); },
      [](const service::ContentReader&) { return true; }};
  const service::DownloadResult result = service::download_file(
      in_process, http_url("/coding/gzip-chunked"), destination, &counting);
  EXPECT_EQ(result.failure, service::DownloadFailure::transfer_coding);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(fs::is_empty(dir));
}

// A redirect's body is read past, so that its connection carries the next
// request, only while it stays within the limit; a longer one is cut off
// and the next request goes over a new connection. The two bodies lie on
// either side of the limit of 64 KiB.
TEST(RedirectBody, IsReadPastWithinTheLimitAndCutOffBeyondIt) {
  struct Case {
    const char* target;
    bool same_connection;
  };
  for (const Case& c : {Case{"/cap/32k", true}, Case{"/cap/200k", false}}) {
    ServiceLog log;
    const std::unique_ptr<service::RequestSession> session =
        in_process.open_session();
    Collected got = get(*session, http_url(c.target));
    EXPECT_TRUE(got.answer.answered) << c.target;
    EXPECT_EQ(got.body, "end\n") << c.target;
    const std::vector<int> first = log.connections_for(c.target);
    const std::vector<int> next = log.connections_for("/cap/end");
    ASSERT_EQ(first.size(), 1u) << c.target;
    ASSERT_EQ(next.size(), 1u) << c.target;
    EXPECT_EQ(first[0] == next[0], c.same_connection) << c.target;
  }
}

// A download takes the body of a 200 alone: another answer's body never
// reaches the check or the file, a short one is read past (its connection
// carries the next request) and a long one is cut off at once, on a
// download and on the request of a companion file alike.
TEST(RefusedBody, NeverReachesTheFileAndALongOneIsCutOff) {
  struct Case {
    const char* target;
    long status;
    bool same_connection;
  };
  const std::string dir = state_dir() + "/scratch";
  for (const Case& c :
       {Case{"/refused/short", 404, true}, Case{"/refused/long", 500, false}}) {
    std::size_t checked = 0;
    service::ContentCheck counting{
        [&checked](std::string_view piece) { checked += piece.size(); },
        [](const service::ContentReader&) { return true; }};
    const service::DownloadResult result = service::download_file(
        in_process, http_url(c.target), dir + "/client", &counting);
    EXPECT_EQ(result.failure, service::DownloadFailure::status) << c.target;
    EXPECT_EQ(result.status, c.status) << c.target;
    EXPECT_EQ(checked, 0u) << c.target;
    EXPECT_TRUE(fs::is_empty(dir)) << c.target;

    ServiceLog log;
    const std::unique_ptr<service::RequestSession> session =
        in_process.open_session();
    const service::CompanionBody companion =
        service::fetch_companion(*session, http_url(c.target), 1 << 20);
    EXPECT_EQ(companion.result.failure, service::DownloadFailure::status);
    EXPECT_EQ(companion.body, "") << c.target;
    EXPECT_EQ(get(*session, http_url("/cap/end")).body, "end\n") << c.target;
    const std::vector<int> first = log.connections_for(c.target);
    const std::vector<int> next = log.connections_for("/cap/end");
    ASSERT_EQ(first.size(), 1u) << c.target;
    ASSERT_EQ(next.size(), 1u) << c.target;
    EXPECT_EQ(first[0] == next[0], c.same_connection) << c.target;
  }
}

// A sink or an event that throws, from libcurl's body or header callback:
// the exception ends the request and reaches its caller without crossing
// libcurl's frames, which let go of the transfer (under LeakSanitizer, no
// leak), and the session's next request is answered.
TEST(ThrowingCallback, EndsTheRequestAndTheSessionGoesOn) {
  struct Thrown : std::runtime_error {
    Thrown() : std::runtime_error("thrown") {}
  };
  struct Case {
    const char* what;
    service::BodySink sink;
    service::RequestEvents events;
  };
  const Case cases[] = {
      {"the sink", [](std::string_view) -> bool { throw Thrown(); }, {}},
      {"the final answer's event",
       [](std::string_view) { return true; },
       {.next_hop = {}, .final_answer = [](long) { throw Thrown(); }}},
  };
  for (const Case& c : cases) {
    service::HttpSession session = service::open_http_session();
    service::RequestLimits limits;
    limits.total = std::chrono::seconds(5);
    EXPECT_THROW(service::http_get(session, http_url("/cap/end"), limits,
                                   c.sink, &c.events),
                 Thrown)
        << c.what;
    std::string body;
    const service::Answer next = service::http_get(
        session, http_url("/cap/end"), limits, [&body](std::string_view piece) {
          body.append(piece);
          return true;
        });
    EXPECT_TRUE(next.answered) << c.what;
    EXPECT_EQ(next.status, 200) << c.what;
    EXPECT_EQ(body, "end\n") << c.what;
  }
}

// Both spellings of a proxy variable set, to different proxies: the
// lower-case one is taken, whichever of the two is the working one.
TEST(ProxyVariables, TheLowerCaseOneWinsOverTheUpperCaseOne) {
  const std::string working = "http://127.0.0.1:3128";
  const std::string dead = "http://127.0.0.1:9";
  for (const std::string scheme : {"https", "http"}) {
    for (const bool lower_case_works : {true, false}) {
      const std::string name = scheme + "_proxy";
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(std::toupper(c));
      ::setenv(name.c_str(), (lower_case_works ? working : dead).c_str(), 1);
      ::setenv(upper.c_str(), (lower_case_works ? dead : working).c_str(), 1);
      ServiceLog log;
      const std::unique_ptr<service::RequestSession> session =
          in_process.open_session();
      Collected got = get(*session, url(scheme, "/proxied"));
      ::unsetenv(name.c_str());
      ::unsetenv(upper.c_str());
      const std::string row =
          scheme +
          (lower_case_works ? ", lower-case works" : ", upper-case works");
      EXPECT_EQ(got.answer.answered, lower_case_works) << row;
      EXPECT_EQ(log.events("proxy").size(), lower_case_works ? 1u : 0u) << row;
    }
  }
}

// Moves this process into a mount namespace of its own and puts a fresh
// tmpfs over the scratch directory, where the download writes.
bool enter_scratch_space() {
  if (state_dir().empty()) {
    std::fprintf(stderr,
                 "HTTP_CLIENT_TEST_STATE is not set; run through ctest\n");
    return false;
  }
  return test_support::enter_scratch_space(state_dir() + "/scratch");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!enter_scratch_space())
    return 1;
  return RUN_ALL_TESTS();
}
