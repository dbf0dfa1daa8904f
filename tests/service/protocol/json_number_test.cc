/*
 * Checks is_json_number against two tables of texts, one it must accept and one it must refuse,
 * printing the text of any row that fails.
 */
#include "service/protocol/json_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using service::is_json_number;

TEST(IsJsonNumber, TakesEveryFormOfTheGrammarWhateverItsSize) {
  // As an integer, 400 digits exceed the largest double, about 1.8e308, so a check that converted
  // the text and refused overflow would fail these rows.
  const std::string digits(400, '7');
  const std::string numbers[] = {
      "0",           "-0",
      "7",           "-12",
      "0.5",         "-0.000",
      "1e5",         "1E5",
      "1e+5",        "1e-5",
      "0e0",         "2.5E-07",
      "1e400",       "-1e400",
      "1e-400",      "1e99999999999999999999",
      digits,        "-" + digits,
      "0." + digits, digits + "." + digits + "e" + digits,
  };
  for (const std::string& text : numbers)
    EXPECT_TRUE(is_json_number(text)) << text;
}

TEST(IsJsonNumber, RefusesWhatTheGrammarDoesNot) {
  // Rows such as "1 ", "1," and "1e5.5" begin with a valid number, so matching a prefix is not
  // enough: the whole text must be one.
  const char* texts[] = {
      "",      "-",     "+1",   "--1", "-+1",   "01",  "-01", "00", "1.",
      ".5",    "-.5",   "1.e5", "1e",  "1e+",   "1e-", "e5",  "E5", "1e5.5",
      "1e5e5", "1.5.5", "1-",   "1+1", "1e+-5", "0x1", "1 ",  " 1", "1,",
  };
  for (const char* text : texts) EXPECT_FALSE(is_json_number(text)) << text;
}

}  // namespace
