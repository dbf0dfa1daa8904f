// The installer's side of the network child, against a child that lies: a
// fake child (a forked process) sends scripted frames, and the installer
// must take from them no more than a hostile service could give (a body
// only after a 200's status, no piece or record beyond the caps, an answer
// that agrees with its status), and give the child up, killed, on every
// breach, on silence and on its end.
#include "service/monitor/network_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "base/helper_process.h"
#include "service/requests/info_requests.h"
#include "service/wire/network_channel.h"

namespace {

using service::FrameKind;
using service::HttpFailure;

std::string head(FrameKind kind, std::uint32_t length) {
  std::string bytes(1, static_cast<char>(kind));
  service::append_value(bytes, length);
  return bytes;
}

std::string frame(FrameKind kind, const std::string& payload = "") {
  return head(kind, static_cast<std::uint32_t>(payload.size())) + payload;
}

std::string status(std::int32_t code) {
  std::string payload;
  service::append_value(payload, code);
  return frame(FrameKind::status, payload);
}

std::string answer(bool answered, std::int64_t code, bool complete,
                   std::uint8_t failure, std::uint8_t out_of_time = 0) {
  std::string payload;
  service::append_value<std::uint8_t>(payload, answered ? 1 : 0);
  service::append_value(payload, code);
  service::append_value<std::uint8_t>(payload, complete ? 1 : 0);
  service::append_value(payload, failure);
  service::append_value(payload, out_of_time);
  return frame(FrameKind::answer, payload);
}

const std::uint8_t transport =
    static_cast<std::uint8_t>(HttpFailure::transport);

// What a fake child does once it has sent its script.
enum class Then {
  read,    // reads until the installer closes the channel
  end,     // ends at once
  ignore,  // reads no more and never ends of itself
};

// The installer's side of a child that does `work` with its end of the
// channel; null when the child could not be started.
std::unique_ptr<service::NetworkChild> child_doing(
    const std::function<void(int)>& work) {
  base::UniqueFd channel;
  int error = 0;
  std::optional<base::HelperProcess> child =
      base::HelperProcess::start_with_channel({}, work, channel, error);
  if (!child)
    return nullptr;
  const pid_t pid = child->pid();
  return std::make_unique<service::NetworkChild>(std::move(channel),
                                                 std::move(*child), pid);
}

// A child that sends `script` at once, then does as `then` says.
std::unique_ptr<service::NetworkChild> fake_child(const std::string& script,
                                                  Then then = Then::read) {
  return child_doing([&script, then](int end) {
    if (!base::write_all(end, script) || then == Then::end)
      return;
    if (then == Then::ignore)
      for (;;) ::pause();
    char ignored[4096];
    while (::read(end, ignored, sizeof ignored) > 0) {
    }
  });
}

struct GetRow {
  const char* what;
  std::string script;
  bool body_of_200_only;
  bool answered;
  long status;
  bool complete;
  std::string seen;
  bool lost;
};

TEST(NetworkChild, TakesFromALyingChildNoMoreThanAServiceCouldGive) {
  const GetRow rows[] = {
      {"a whole answer",
       status(200) + frame(FrameKind::body, "abc") + answer(true, 200, true, 0),
       true, true, 200, true, "abc", false},
      {"a failure reported", answer(false, 0, false, transport), true, false, 0,
       false, "", false},
      {"a body before its status",
       frame(FrameKind::body, "abc") + status(200) + answer(true, 200, true, 0),
       false, false, 0, false, "", true},
      {"a refusal's body where only a 200's may come",
       status(404) + frame(FrameKind::body, "x") + answer(true, 404, true, 0),
       true, false, 0, false, "", true},
      {"a piece longer than the longest read",
       status(200) + head(FrameKind::body, 0xffffffffu), true, false, 0, false,
       "", true},
      {"an empty piece", status(200) + frame(FrameKind::body, ""), true, false,
       0, false, "", true},
      {"an answer whose status is not its status frame's",
       status(200) + answer(true, 404, true, 0), true, false, 0, false, "",
       true},
      {"an answer without a status frame", answer(true, 200, true, 0), true,
       false, 0, false, "", true},
      {"answered, and a failure",
       status(200) + answer(true, 200, true, transport), true, false, 0, false,
       "", true},
      {"a failure the installer does not know", answer(false, 0, false, 99),
       true, false, 0, false, "", true},
      {"out of time neither 0 nor 1", answer(false, 0, false, transport, 2),
       true, false, 0, false, "", true},
      {"a status beyond three digits", status(1000), true, false, 0, false, "",
       true},
      {"a second status", status(200) + status(200), true, false, 0, false, "",
       true},
      {"a frame of no kind", frame(static_cast<FrameKind>(99)), true, false, 0,
       false, "", true},
      {"an answer frame of the wrong length",
       status(200) + frame(FrameKind::answer, "1234"), true, false, 0, false,
       "", true},
  };
  service::RequestLimits limits;
  limits.total = std::chrono::seconds(20);
  for (const GetRow& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<service::NetworkChild> child = fake_child(row.script);
    ASSERT_TRUE(child);
    limits.body_of_200_only = row.body_of_200_only;
    std::string seen;
    const service::Answer got = child->get(
        "http://x/", limits,
        [&seen](std::string_view piece) {
          seen.append(piece);
          return true;
        },
        nullptr);
    EXPECT_EQ(got.answered, row.answered);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.body_complete, row.complete);
    if (!got.answered) {
      EXPECT_NE(got.failure, HttpFailure::none);
    }
    EXPECT_EQ(seen, row.seen);
    EXPECT_EQ(child->lost(), row.lost);
    if (row.lost) {
      // Every later request fails at once.
      EXPECT_EQ(child
                    ->get(
                        "http://x/", limits,
                        [](std::string_view) { return true; }, nullptr)
                    .failure,
                HttpFailure::transport);
    }
  }
}

// A body the installer stops taking: the rest is read past to the answer,
// which then does not count as a whole body; the child is kept.
TEST(NetworkChild, ABodyStoppedHereIsNotWholeAndTheChildIsKept) {
  std::unique_ptr<service::NetworkChild> child =
      fake_child(status(200) + frame(FrameKind::body, "a") +
                 frame(FrameKind::body, "b") + answer(true, 200, true, 0));
  ASSERT_TRUE(child);
  std::string seen;
  const service::Answer got = child->get(
      "http://x/", {},
      [&seen](std::string_view piece) {
        seen.append(piece);
        return false;
      },
      nullptr);
  EXPECT_TRUE(got.answered);
  EXPECT_FALSE(got.body_complete);
  EXPECT_EQ(seen, "a");
  EXPECT_FALSE(child->lost());
}

// A child that ends, or goes silent past its request's limits and the
// grace beyond them, is given up.
TEST(NetworkChild, AChildThatEndsOrFallsSilentIsGivenUp) {
  service::RequestLimits limits;
  limits.total = std::chrono::milliseconds(100);
  {
    std::unique_ptr<service::NetworkChild> child =
        fake_child(status(200).substr(0, 3), Then::end);
    ASSERT_TRUE(child);
    EXPECT_FALSE(child
                     ->get(
                         "http://x/", limits,
                         [](std::string_view) { return true; }, nullptr)
                     .answered);
    EXPECT_TRUE(child->lost());
  }
  std::unique_ptr<service::NetworkChild> child = fake_child("");
  ASSERT_TRUE(child);
  const auto start = std::chrono::steady_clock::now();
  const service::Answer got_nothing = child->get(
      "http://x/", limits, [](std::string_view) { return true; }, nullptr);
  EXPECT_FALSE(got_nothing.answered);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(child->lost());
  EXPECT_TRUE(got_nothing.out_of_time);
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// Whether process `pid` (a child of this one) has ended within `limit`;
// it stays to be reaped.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    ::usleep(10'000);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// A child that breaks a rule and then reads no more of its channel is
// killed at once, not left until the end; one that answered and then reads
// no more ends when the installer ends it, however long it would wait.
TEST(NetworkChild, AChildThatIgnoresItsChannelIsKilled) {
  service::RequestLimits limits;
  limits.total = std::chrono::seconds(20);
  const auto take_all = [](std::string_view) { return true; };
  {
    std::unique_ptr<service::NetworkChild> child =
        fake_child(frame(FrameKind::body, "abc"), Then::ignore);
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->get("http://x/", limits, take_all, nullptr).answered);
    EXPECT_TRUE(child->lost());
    EXPECT_TRUE(ends_within(child->pid(), std::chrono::seconds(2)));
  }
  std::unique_ptr<service::NetworkChild> child =
      fake_child(status(200) + answer(true, 200, true, 0), Then::ignore);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->get("http://x/", limits, take_all, nullptr).answered);
  EXPECT_FALSE(child->lost());
  const pid_t pid = child->pid();
  // A child waited for without being killed would hold this test for ever.
  ::alarm(10);
  child->end();
  ::alarm(0);
  EXPECT_TRUE(child->lost());
  EXPECT_EQ(::kill(pid, 0), -1) << "reaped";
}

// A child that says a local limit stopped it ends the request as a fault
// (std::system_error, the run's status 3), at any point of a get or a fetch,
// and is given up: nothing it sent before is taken for an answer.
TEST(NetworkChild, AChildStoppedByALocalLimitEndsTheRunAsAFault) {
  std::string emfile;
  service::append_value<std::int32_t>(emfile, EMFILE);
  const std::string fault = frame(FrameKind::local_fault, emfile);
  struct Row {
    const char* what;
    std::string script;
    bool fetch;
    int error;
  };
  const Row rows[] = {
      {"before the status", fault, false, EMFILE},
      {"after a status and a piece",
       status(200) + frame(FrameKind::body, "ab") + fault, false, EMFILE},
      {"in place of a record", fault, true, EMFILE},
      {"naming no errno", frame(FrameKind::local_fault), true, ENOMEM},
  };
  for (const Row& row : rows) {
    std::unique_ptr<service::NetworkChild> child = fake_child(row.script);
    ASSERT_TRUE(child) << row.what;
    int error = 0;
    try {
      if (row.fetch)
        child->fetch_record("http://x/");
      else
        child->get(
            "http://x/", {}, [](std::string_view) { return true; }, nullptr);
    } catch (const std::system_error& fault_seen) {
      error = fault_seen.code().value();
    }
    EXPECT_EQ(error, row.error) << row.what;
    EXPECT_TRUE(child->lost()) << row.what;
  }
}

// How a fake child ends once it has sent its script.
enum class Ending { exits, throws, killed, aborts, segfaults };

std::unique_ptr<service::NetworkChild> child_that_ends(
    const std::string& script, Ending ending) {
  return child_doing([&script, ending](int end) {
    base::write_all(end, script);
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    if (ending == Ending::throws)
      throw std::bad_alloc();
    if (ending == Ending::killed)
      ::kill(::getpid(), SIGKILL);
    if (ending == Ending::aborts)
      ::raise(SIGABRT);
    if (ending == Ending::segfaults)
      ::raise(SIGSEGV);
  });
}

// Waits, without reaping it, until the child `pid` has ended.
void wait_until_ended(pid_t pid) {
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &ended,
                     WEXITED | WNOWAIT),
            0);
}

// A child that crashes while it owes a frame (a signal of a fault, the OOM
// killer's SIGKILL, its work's throw) ends the request as a fault, as a
// report of a local limit does: that is what such a limit makes of a
// library that does not check its allocations. One that just ends is a
// child given up, as before: the request gets no answer.
TEST(NetworkChild, AChildThatCrashesMidRequestEndsTheRunAsAFault) {
  struct Row {
    const char* what;
    Ending ending;
    bool fetch;
    bool fault;
    // The child is gone before the command is sent, so that the command
    // cannot be sent at all.
    bool gone_before = false;
  };
  std::vector<Row> rows = {
      {"SIGABRT after a status", Ending::aborts, false, true},
      {"SIGKILL in place of a record", Ending::killed, true, true},
      {"its work threw", Ending::throws, false, true},
      {"it ended", Ending::exits, false, false},
      {"it ended in place of a record", Ending::exits, true, false},
      {"SIGKILL before the fetch", Ending::killed, true, true, true},
      {"SIGKILL before the request", Ending::killed, false, true, true},
      {"it ended before the fetch", Ending::exits, true, false, true},
  };
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer takes SIGSEGV for itself: it reports and exits with 1.
  rows.push_back({"SIGSEGV after a status", Ending::segfaults, false, true});
#endif
  for (const Row& row : rows) {
    std::unique_ptr<service::NetworkChild> child = child_that_ends(
        row.fetch || row.gone_before ? "" : status(200), row.ending);
    ASSERT_TRUE(child) << row.what;
    if (row.gone_before)
      wait_until_ended(child->pid());
    bool fault = false;
    try {
      if (row.fetch)
        EXPECT_FALSE(child->fetch_record("http://x/")) << row.what;
      else
        EXPECT_FALSE(child
                         ->get(
                             "http://x/", {},
                             [](std::string_view) { return true; }, nullptr)
                         .answered)
            << row.what;
    } catch (const std::system_error&) {
      fault = true;
    }
    EXPECT_EQ(fault, row.fault) << row.what;
    EXPECT_TRUE(child->lost()) << row.what;
  }
}

std::string record_frame(const std::vector<std::string>& fields,
                         std::uint8_t decoded = 1) {
  std::string payload;
  service::append_value(payload, decoded);
  for (const std::string& field : fields) service::append_text(payload, field);
  return frame(FrameKind::record, payload);
}

// A record frame whose first field announces more than the frame holds.
std::string field_beyond_its_frame() {
  std::string payload;
  service::append_value<std::uint8_t>(payload, 1);
  service::append_value<std::uint32_t>(payload, 1000);
  payload += "error";
  return frame(FrameKind::record, payload);
}

struct RecordRow {
  const char* what;
  std::string script;
  std::optional<service::ApiRes> record;
  bool lost;
};

TEST(NetworkChild, TakesARecordOnlyWithinTheFetchsLimitAndWhole) {
  service::ApiRes refused;
  refused.Status = "error";
  refused.Msg = "no";
  refused.Reseller_cmd = "x";
  const RecordRow rows[] = {
      {"three fields", record_frame({"error", "no", "x"}), refused, false},
      {"not decoded", record_frame({}, 0), std::nullopt, false},
      {"two fields", record_frame({"error", "no"}), std::nullopt, true},
      {"a field longer than its frame", field_beyond_its_frame(), std::nullopt,
       true},
      {"four fields", record_frame({"error", "no", "x", "y"}), std::nullopt,
       true},
      {"beyond the fetch's limit",
       head(FrameKind::record,
            static_cast<std::uint32_t>(service::info_body_limit + 14)),
       std::nullopt, true},
      {"a flag neither 0 nor 1", record_frame({"error", "no", "x"}, 2),
       std::nullopt, true},
  };
  for (const RecordRow& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<service::NetworkChild> child = fake_child(row.script);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->fetch_record("https://x/"), row.record);
    EXPECT_EQ(child->lost(), row.lost);
  }
}

}  // namespace
