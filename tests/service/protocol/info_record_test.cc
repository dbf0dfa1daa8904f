#include "service/protocol/info_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using service::ApiRes;
using service::decode_api_res;

TEST(DecodeApiRes, FillsEveryFieldFromAFullRecord) {
  ApiRes record;
  ASSERT_TRUE(decode_api_res(
      R"({"Expire_date":"2027-01-01","Domain_name":"example.org",
          "Brand_name":"Brand","Key_cmd":"k","Today_date":"2026-12-20",
          "Action":"install","Reseller_cmd":"acme","Server_ip":"192.0.2.7",
          "Status":"success","Msg":"ok"})",
      record));
  ApiRes expected{"2027-01-01", "example.org", "Brand", "k",
                  "2026-12-20", "install",     "acme",  "192.0.2.7",
                  "success",    "ok"};
  EXPECT_EQ(record, expected);
}

TEST(DecodeApiRes, MatchesNamesWithoutRegardToCaseAndLastOccurrenceWins) {
  ApiRes record;
  ASSERT_TRUE(decode_api_res(
      R"({"RESELLER_CMD":"first","msg":"hello","reseller_cmd":"second",
          "sTaTuS":"error","Msg":null})",
      record));
  EXPECT_EQ(record.Reseller_cmd, "second");
  EXPECT_EQ(record.Status, "error");
  EXPECT_EQ(record.Msg, "hello");  // null leaves the field as it was
}

TEST(DecodeApiRes, DecodesEscapesIntoBytes) {
  ApiRes record;
  ASSERT_TRUE(decode_api_res(
      R"({"Msg":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00%s\u0000z"})", record));
  EXPECT_EQ(record.Msg, std::string("a\"b\\c/d\n\t\xc3\xa9\xf0\x9f\x98\x80%s") +
                            std::string(1, '\0') + "z");
}

TEST(DecodeApiRes, SkipsOtherMembersWhateverTheyHold) {
  ApiRes record;
  ASSERT_TRUE(decode_api_res(
      R"({"Extra":{"Msg":5,"Status":[1,{"Reseller_cmd":true}]},
          "List":[[[]],{}],"Number":1.5e300,"Flag":false,"Nothing":null,
          "Msg":"kept"})",
      record));
  EXPECT_EQ(record.Msg, "kept");
  EXPECT_EQ(record.Status, "");
  EXPECT_EQ(record.Reseller_cmd, "");
}

// Only a number's syntax matters, so one that no double can hold is skipped
// like any other.
TEST(DecodeApiRes, SkipsNumbersOfAnySize) {
  const std::string digits(400, '7');
  const std::string bodies[] = {
      R"({"Extra":1e400,"Reseller_cmd":"acme"})",
      R"({"Extra":-1e400,"Reseller_cmd":"acme"})",
      R"({"Extra":1E+400,"Reseller_cmd":"acme"})",
      R"({"Extra":1e-400,"Reseller_cmd":"acme"})",
      R"({"Extra":1.5e99999999999999999999,"Reseller_cmd":"acme"})",
      R"({"Extra":)" + digits + R"(,"Reseller_cmd":"acme"})",
      R"({"Extra":-)" + digits + R"(.)" + digits + R"(,"Reseller_cmd":"acme"})",
      R"({"Extra":0.)" + digits + R"(e-)" + digits +
          R"(,"Reseller_cmd":"acme"})",
      R"({"Extra":[1,[-1e400,[1e400]],{"a":{"b":)" + digits +
          R"(}}],"Reseller_cmd":"acme"})",
      R"({"Extra":{"Reseller_cmd":1e400},"Reseller_cmd":"acme"})",
      R"({"Reseller_cmd":"acme","Extra":1e400})",
      R"({"Reseller_cmd":"acme" , "Extra" : 1e400 })",
      R"({"Extra":[-0,0e0,0.0E-0,12.5e+3],"Reseller_cmd":"acme"})",
  };
  for (const std::string& body : bodies) {
    ApiRes record;
    EXPECT_TRUE(decode_api_res(body, record)) << body;
    EXPECT_EQ(record.Reseller_cmd, "acme") << body;
  }
}

// Digits inside strings are text, whatever numbers stand beside them.
TEST(DecodeApiRes, KeepsNumbersInsideStringsAsTheyAre) {
  ApiRes record;
  ASSERT_TRUE(decode_api_res(
      R"({"1e400":1e400,"Msg":"3e400 \"1e400\\",
          "Extra":["1e400",1e400,"\u0031e400"],"Status":"-01"})",
      record));
  EXPECT_EQ(record.Msg, R"(3e400 "1e400\)");
  EXPECT_EQ(record.Status, "-01");
}

TEST(DecodeApiRes, TopLevelNullAndEmptyObjectGiveAnEmptyRecord) {
  for (const char* body : {"null", " \t\r\nnull\n", "{}", "\n{ }\r\n"}) {
    ApiRes record;
    EXPECT_TRUE(decode_api_res(body, record)) << body;
    EXPECT_EQ(record, ApiRes{}) << body;
  }
}

TEST(DecodeApiRes, FailsAndLeavesTheRecordUntouched) {
  using service::DecodeFailure;
  struct Case {
    std::string body;
    DecodeFailure failure;
  };
  const Case cases[] = {
      {"", DecodeFailure::not_json},
      {"   ", DecodeFailure::not_json},
      {R"("text")", DecodeFailure::not_an_object},
      {"5", DecodeFailure::not_an_object},
      {"true", DecodeFailure::not_an_object},
      {"[]", DecodeFailure::not_an_object},
      {R"([{"Msg":"x"}])", DecodeFailure::not_an_object},
      {R"({"Status":5})", DecodeFailure::field_not_text},
      {R"({"Msg":"set first","Status":true})", DecodeFailure::field_not_text},
      {R"({"Reseller_cmd":{"a":"b"}})", DecodeFailure::field_not_text},
      {R"({"Msg":["x"]})", DecodeFailure::field_not_text},
      {R"({"Msg":"x"}{"Msg":"y"})", DecodeFailure::not_json},
      {R"({"Msg":"x"} null)", DecodeFailure::not_json},
      {R"({"Msg":"x"})"
       "\f", DecodeFailure::not_json},  // form feed is not JSON white space
      {"\xef\xbb\xbf{}", DecodeFailure::stray_bytes},  // a byte-order mark is not white space
      {R"({"Msg":"x",})", DecodeFailure::not_json},
      {R"({"Msg":'x'})", DecodeFailure::not_json},
      {R"({"Msg":"x" /* comment */})", DecodeFailure::not_json},
      {R"({"Msg":"unterminated)", DecodeFailure::not_json},
      {"{\"Msg\":\"raw\ncontrol\"}", DecodeFailure::not_json},
      {R"({"Msg":"\x"})", DecodeFailure::not_json},
      {R"({"Msg":"\ud800"})", DecodeFailure::not_json},  // a lone surrogate encodes no character
      {"{\"Msg\":\"\xff\"}", DecodeFailure::not_json},  // not UTF-8
      // A number is never a field's value, nor a record, however large.
      {R"({"Msg":1e400})", DecodeFailure::field_not_text},
      {R"({"Msg":-1e400})", DecodeFailure::field_not_text},
      {R"({"msg":1})", DecodeFailure::field_not_text},
      {"1e400", DecodeFailure::not_an_object},
      {"-1e400", DecodeFailure::not_an_object},
      {" 1e400 ", DecodeFailure::not_an_object},
      // Runs of number bytes that are no JSON number, in skipped members.
      {R"({"Extra":01})", DecodeFailure::not_json},
      {R"({"Extra":1.})", DecodeFailure::not_json},
      {R"({"Extra":.5})", DecodeFailure::not_json},
      {R"({"Extra":-})", DecodeFailure::not_json},
      {R"({"Extra":1e})", DecodeFailure::not_json},
      {R"({"Extra":+1})", DecodeFailure::not_json},
      {R"({"Extra":1e+})", DecodeFailure::not_json},
      {R"({"Extra":--1})", DecodeFailure::not_json},
      {R"({"Extra":0x1})", DecodeFailure::not_json},
      {R"({"Extra":1e400.5})", DecodeFailure::not_json},
      {R"({"Extra":1e400e1})", DecodeFailure::not_json},
      {R"({"Extra":-1e400-})", DecodeFailure::not_json},
      {R"({"Extra":[1e400 1e400]})", DecodeFailure::not_json},
      {R"({"Extra":[true1e400]})", DecodeFailure::not_json},
      {R"({"Extra":"x"1e400})", DecodeFailure::not_json},
      {R"({"Extra":1e400"x"})", DecodeFailure::not_json},
      {R"({"Msg":"x"}1e400)", DecodeFailure::not_json},
  };
  for (const Case& c : cases) {
    ApiRes record;
    record.Msg = "before";
    EXPECT_EQ(service::decode_info_record(c.body, record), c.failure) << c.body;
    EXPECT_FALSE(decode_api_res(c.body, record)) << c.body;
    EXPECT_EQ(record.Msg, "before") << c.body;
  }
}

TEST(DecodeApiRes, RawNulBytesFail) {
  using namespace std::string_literals;
  for (const std::string& body :
       {"{}\0"s, "{}\0{\"Msg\":5}"s, "{\"Msg\":\"a\0b\"}"s, "\0"s}) {
    ApiRes record;
    EXPECT_EQ(service::decode_info_record(body, record),
              service::DecodeFailure::stray_bytes)
        << body.size();
    EXPECT_FALSE(decode_api_res(body, record)) << body.size();
  }
}

TEST(DecodeApiRes, SurvivesDeepNestingAndLargeBodies) {
  ApiRes record;
  const std::string deep_open(200000, '[');
  EXPECT_FALSE(decode_api_res(deep_open, record));
  EXPECT_TRUE(decode_api_res(
      R"({"Extra":)" + deep_open + std::string(200000, ']') + R"(,"Msg":"m"})",
      record));
  EXPECT_EQ(record.Msg, "m");

  const std::string big_text(8 * 1024 * 1024, 'a');
  ASSERT_TRUE(
      decode_api_res(R"({"Reseller_cmd":")" + big_text + R"("})", record));
  EXPECT_EQ(record.Reseller_cmd, big_text);
}

}  // namespace
