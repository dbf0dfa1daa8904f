#include "service/protocol/zeroed_numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string read_through(std::string_view text) {
  const service::ZeroedNumbers view(text);
  return std::string(view.begin(), view.end());
}

TEST(ZeroedNumbers, ReadsEachNumberOutsideStringsAsZero) {
  const std::string digits(400, '9');
  struct Case {
    std::string text;
    std::string read;
  };
  const Case cases[] = {
      {"", ""},
      {"1e400", "0"},
      {"[1e400,-1e400,1E+400]", "[0,0,0]"},
      {"{\"a\":" + digits + ",\"b\":-0." + digits + "}", R"({"a":0,"b":0})"},
      {"[ 12 ,\t-3.5e-7\n]", "[ 0 ,\t0\n]"},
      {R"({"12":"3e400","x":4})", R"({"12":"3e400","x":0})"},
      // Escaped quotes keep the string open; escaped backslashes do not.
      {R"(["a\"1e400",5])", R"(["a\"1e400",0])"},
      {R"(["a\\",1e400,"\\\"7"])", R"(["a\\",0,"\\\"7"])"},
      {R"("\u0031" 1)", R"("\u0031" 0)"},
      {R"(["unclosed 1e400)", R"(["unclosed 1e400)"},
      {"\"ends in a backslash\\", "\"ends in a backslash\\"},
      // Runs that are no number read as they are, whole.
      {"[01,1.,.5,-,1e,+1,1e+,--1]", "[01,1.,.5,-,1e,+1,1e+,--1]"},
      // Any other byte ends a run: here "0" and "1" are numbers of their own.
      {"0x1", "0x0"},
      {"[1e400.5,1e4e4,-1e400-]", "[1e400.5,1e4e4,-1e400-]"},
      // A run begins at the first number byte after anything else, so the
      // "e" of true or false is part of the run that follows it.
      {"[true1e400,false-1,null1e400]", "[true1e400,false-1,null0]"},
      {"\"x\"1e400", "\"x\"0"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_through(c.text), c.read) << c.text;
}

}  // namespace
