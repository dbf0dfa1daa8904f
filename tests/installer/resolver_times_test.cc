/*
 * Checks which timeout and attempt count resolver_times derives from the text of a resolv.conf and
 * an optional RES_OPTIONS value. Each case supplies both as strings and expects both numbers, so
 * an option that is not mentioned is checked for its default too.
 */
#include "installer/resolver_times.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ResolverTimes, ReadLikeGlibcFromResolvConfAndResOptions) {
  struct Case {
    const char* name;
    std::string resolv_conf;
    const char* res_options;  // null: RES_OPTIONS unset
    int timeout_seconds;
    int attempts;
  };
  // A later source replaces only what it names: the file's timeout:1 attempts:1 followed by
  // attempts:4 gives 1 and 4. The huge timeout does not fit a 32-bit int, yet must end at the cap
  // of 30. "none" reads as 0 and is raised to 1, not replaced by the default 2.
  const Case cases[] = {
      {"nothing set: glibc's defaults", "nameserver 10.0.0.2\n", nullptr, 5, 2},
      {"both on one line",
       "search corp.example\noptions timeout:1 attempts:3 rotate\n", nullptr, 1,
       3},
      {"a tab after the keyword, the last line without a newline",
       "nameserver ::1\noptions\ttimeout:2", nullptr, 2, 2},
      {"later lines win", "options timeout:1\noptions timeout:7 attempts:1\n",
       nullptr, 7, 1},
      {"RES_OPTIONS after the file", "options timeout:1 attempts:1\n",
       "attempts:4", 1, 4},
      {"capped at 30 seconds and 5 attempts",
       "options timeout:3000000000000 attempts:9\n", nullptr, 30, 5},
      {"digits at the start only, as atoi reads them",
       "options timeout:3s attempts:2x\n", nullptr, 3, 2},
      {"0 or no number: at least 1", "options timeout:0 attempts:none\n",
       nullptr, 1, 1},
      {"not an options line", "#options timeout:1\n options timeout:1\n",
       nullptr, 5, 2},
      {"keyword without a blank after it", "optionstimeout:1\n", nullptr, 5, 2},
      {"other options are left to c-ares",
       "options ndots:3 retrans:1 retry:1 edns0\n", nullptr, 5, 2},
      {"CRLF line ends", "options timeout:2\r\n", nullptr, 2, 2},
  };
  for (const Case& c : cases) {
    installer::ResolverTimes times =
        installer::resolver_times(c.resolv_conf, c.res_options);
    EXPECT_EQ(times.timeout_seconds, c.timeout_seconds) << c.name;
    EXPECT_EQ(times.attempts, c.attempts) << c.name;
  }
}

}  // namespace
