#include "installer/flow.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "installer/fault_guard.h"
#include "service/protocol/info_record.h"

namespace {

using installer::InfoVerdict;
using Kind = installer::InfoVerdict::Kind;

// The verdict on `body` as the fetch decodes it.
InfoVerdict judge_info_answer(int status, std::string_view body) {
  service::ApiRes record;
  // A failed decode hands over nullopt instead of the possibly half-filled record, but the status
  // still goes along: an empty body is unreadable at 200 or 403, yet no_usable_answer at 500.
  if (!service::decode_api_res(body, record))
    return installer::judge_info_record(status, std::nullopt);
  return installer::judge_info_record(status, std::move(record));
}

TEST(VersionOption, OnlyTheExactFirstArgumentCounts) {
  struct Case {
    std::vector<std::string_view> arguments;
    bool is_version;
  };
  const Case cases[] = {
      {{"-v"}, true},
      {{"--version"}, true},
      {{"-v", "extra"}, true},
      {{}, false},
      {{"-V"}, false},
      {{"-version"}, false},
      {{"--version=1"}, false},
      {{"-v1"}, false},
      {{" -v"}, false},
      {{"x", "-v"}, false},
      {{""}, false},
  };
  for (const Case& c : cases) {
    // The empty list has no arguments[0], so the failure message must test for it before indexing.
    EXPECT_EQ(installer::is_version_option(c.arguments), c.is_version)
        << (c.arguments.empty() ? "(none)" : std::string(c.arguments[0]));
  }
}

TEST(JudgeInfoAnswer, DecisionTable) {
  struct Case {
    int status;
    std::string body;
    Kind kind;
  };
  // At 200 a decoded body is accepted even if its Status says "error". At 403 only the exact text
  // "error" is a refusal: "Error" and "error " are not, and null decodes to a record without it. A
  // number as Status fails the decoding itself, hence unreadable.
  const Case cases[] = {
      {200, R"({"Reseller_cmd":"acme"})", Kind::accepted},
      {200, "null", Kind::accepted},
      {200, R"({"Status":"error","Msg":"no"})", Kind::accepted},
      {200, "", Kind::unreadable},
      {200, "<html>", Kind::unreadable},
      {403, R"({"Status":"error","Msg":"Licence expired"})", Kind::refused},
      {403, R"({"Status":"Error","Msg":"x"})", Kind::no_usable_answer},
      {403, R"({"Status":"error "})", Kind::no_usable_answer},
      {403, "null", Kind::no_usable_answer},
      {403, "", Kind::unreadable},
      {403, R"({"Status":5})", Kind::unreadable},
      {404, R"({"Status":"error","Msg":"x"})", Kind::no_usable_answer},
      {500, "", Kind::no_usable_answer},
      {302, "null", Kind::no_usable_answer},
      // Only 200 installs, not any success.
      {201, R"({"Reseller_cmd":"acme"})", Kind::no_usable_answer},
      {204, R"({"Reseller_cmd":"acme"})", Kind::no_usable_answer},
      {299, "{}", Kind::no_usable_answer},
  };
  for (const Case& c : cases) {
    InfoVerdict verdict = judge_info_answer(c.status, c.body);
    EXPECT_EQ(verdict.kind, c.kind) << c.status << " " << c.body;
  }
}

TEST(JudgeInfoAnswer, KeepsTheRecordOfARefusal) {
  InfoVerdict verdict = judge_info_answer(
      403, R"({"Status":"error","Msg":"100% %s %n"})");
  // ASSERT, because the message is worth comparing only once the verdict is a refusal. The percent
  // sequences must come through as plain text, not be taken as a format.
  ASSERT_EQ(verdict.kind, Kind::refused);
  EXPECT_EQ(verdict.record.Msg, "100% %s %n");
}

TEST(AliasName, ResellerCommandFollowedBySuffixOrTheDefaultName) {
  struct Case {
    std::string reseller_cmd;
    std::string alias;
  };
  // The suffix is "vrl": "acme" gives "acmevrl", and an empty command gives the same name as
  // "tallowick". Blanks, capitals and slashes are kept as they are.
  const Case cases[] = {
      {"", "tallowickvrl"}, {"tallowick", "tallowickvrl"},
      {"acme", "acmevrl"},  {" Acme ", " Acme vrl"},
      {"a/b", "a/bvrl"},
  };
  for (const Case& c : cases) {
    service::ApiRes record;
    record.Reseller_cmd = c.reseller_cmd;
    EXPECT_EQ(installer::alias_name_for(record), c.alias) << c.reseller_cmd;
  }
}

TEST(FaultGuard, NormalEndGivesZero) {
  bool ran = false;
  EXPECT_EQ(installer::run_guarded([&ran] { ran = true; }), 0);
  // Zero alone would also fit a body that was skipped.
  EXPECT_TRUE(ran);
}

TEST(FaultGuard, EscapingExceptionGivesThree) {
  EXPECT_EQ(installer::run_guarded([] { throw std::runtime_error("x"); }), 3);
  // An int does not derive from std::exception, so a handler for that type alone would miss it.
  EXPECT_EQ(installer::run_guarded([] { throw 42; }), 3);
}

TEST(FaultGuardDeathTest, TerminateEndsWithThreeAndPrintsNothing) {
  // EXPECT_EXIT runs the statement in a child process, so terminate does not end the test run.
  // Death by SIGABRT, the default result, would not match ExitedWithCode, and "^$" demands an
  // empty stderr.
  EXPECT_EXIT(installer::run_guarded([] { std::terminate(); }),
              testing::ExitedWithCode(3), "^$");
}

}  // namespace
