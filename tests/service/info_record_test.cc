#include "service/info_record.h"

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
  // The values are given by position, so this list depends on the order in which ApiRes declares
  // its fields. All ten differ, so two fields swapped by the decoder would show.
  ApiRes expected{"2027-01-01", "example.org", "Brand", "k",
                  "2026-12-20", "install",     "acme",  "192.0.2.7",
                  "success",    "ok"};
  EXPECT_EQ(record, expected);
}

// Reseller_cmd appears twice in different cases, and the later "second" replaces "first": order in
// the body decides, not the spelling. A null does not count as a later occurrence, so Msg keeps
// "hello".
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

// Names count only at the top level. Inside Extra, "Msg":5 neither fills the field nor fails the
// decode, though the same member at the top level would be field_not_text.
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

TEST(DecodeApiRes, TopLevelNullAndEmptyObjectGiveAnEmptyRecord) {
  // Between them the bodies use all four JSON white-space characters: space, tab, carriage return
  // and line feed.
  for (const char* body : {"null", " \t\r\nnull\n", "{}", "\n{ }\r\n"}) {
    ApiRes record;
    EXPECT_TRUE(decode_api_res(body, record)) << body;
    EXPECT_EQ(record, ApiRes{}) << body;
  }
}

TEST(DecodeApiRes, FailsAndLeavesTheRecordUntouched) {
  const char* bodies[] = {
      "",
      "   ",
      R"("text")",
      "5",
      "true",
      "[]",
      R"([{"Msg":"x"}])",
      R"({"Status":5})",
      R"({"Msg":"set first","Status":true})",
      R"({"Reseller_cmd":{"a":"b"}})",
      R"({"Msg":["x"]})",
      R"({"Msg":"x"}{"Msg":"y"})",
      R"({"Msg":"x"} null)",
      R"({"Msg":"x"})"
      "\f",              // form feed is not JSON white space
      "\xef\xbb\xbf{}",  // a byte-order mark is not white space
      R"({"Msg":"x",})",
      R"({"Msg":'x'})",
      R"({"Msg":"x" /* comment */})",
      R"({"Msg":"unterminated)",
      "{\"Msg\":\"raw\ncontrol\"}",
      R"({"Msg":"\x"})",
      R"({"Msg":"\ud800"})",  // a lone surrogate encodes no character
      "{\"Msg\":\"\xff\"}",   // not UTF-8
  };
  for (const char* body : bodies) {
    ApiRes record;
    record.Msg = "before";
    EXPECT_FALSE(decode_api_res(body, record)) << body;
    EXPECT_EQ(record.Msg, "before") << body;
  }
}

TEST(DecodeApiRes, RawNulBytesFail) {
  using namespace std::string_literals;
  for (const std::string& body :
       {"{}\0"s, "{}\0{\"Msg\":5}"s, "{\"Msg\":\"a\0b\"}"s, "\0"s}) {
    ApiRes record;
    EXPECT_FALSE(decode_api_res(body, record)) << body.size();
  }
}

TEST(DecodeApiRes, SurvivesDeepNestingAndLargeBodies) {
  ApiRes record;
  // Deep enough that a decoder using a stack frame for each level could run out of stack. Left
  // open, the arrays must fail; closed again and placed in a skipped member, they must pass.
  const std::string deep_open(200000, '[');
  EXPECT_FALSE(decode_api_res(deep_open, record));
  EXPECT_TRUE(decode_api_res(
      R"({"Extra":)" + deep_open + std::string(200000, ']') + R"(,"Msg":"m"})",
      record));
  EXPECT_EQ(record.Msg, "m");

  const std::string big_text(8 * 1024 * 1024, 'a');
  ASSERT_TRUE(
      decode_api_res(R"({"Reseller_cmd":")" + big_text + R"("})", record));
  // Compares the whole 8 MiB value, so a cut or a lost piece would show.
  EXPECT_EQ(record.Reseller_cmd, big_text);
}

}  // namespace
