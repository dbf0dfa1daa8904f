// write_all against a write() that does less than asked. This executable has
// a write() of its own: while a stand-in is armed, the next call gives the
// stand-in's answer once (a short count after writing that many bytes, or a
// failure), and every other call goes to the kernel as asked.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace {

struct StandIn {
  std::optional<std::size_t> short_count;  // Write this many bytes only.
  int error = 0;                           // Else fail with this error.
};

std::optional<StandIn> armed;
int calls = 0;

}  // namespace

extern "C" ssize_t write(int fd, const void* data, std::size_t size) {
  ++calls;
  if (armed) {
    StandIn stand_in = *armed;
    armed.reset();
    if (stand_in.short_count)
      size = *stand_in.short_count < size ? *stand_in.short_count : size;
    else {
      errno = stand_in.error;
      return -1;
    }
  }
  return ::syscall(SYS_write, fd, data, size);
}

namespace {

// A temporary file, gone when the test ends.
class WriteAll : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/write-all-XXXXXX";
    file_.reset(::mkstemp(name));
    ASSERT_TRUE(file_.valid());
    ::unlink(name);
    calls = 0;
  }

  std::string content() {
    std::string text(1 << 20, '\0');
    ssize_t count = ::pread(file_.get(), text.data(), text.size(), 0);
    text.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    return text;
  }

  base::UniqueFd file_;
};

std::string numbered_bytes(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST_F(WriteAll, EveryByteArrivesInOrderAfterAShortWriteOrASignal) {
  struct Case {
    const char* name;
    StandIn stand_in;
    int calls;
  };
  const Case cases[] = {
      {"one byte of the first write", {1, 0}, 2},
      {"all but the last byte", {99999, 0}, 2},
      {"interrupted before any byte", {std::nullopt, EINTR}, 2},
  };
  const std::string data = numbered_bytes(100000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(file_.get(), 0), 0);
    ASSERT_EQ(::lseek(file_.get(), 0, SEEK_SET), 0);
    calls = 0;
    armed = c.stand_in;
    EXPECT_TRUE(base::write_all(file_.get(), data));
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(content() == data) << content().size() << " bytes arrived";
  }
}

TEST_F(WriteAll, AFailedWriteIsReported) {
  armed = StandIn{std::nullopt, EIO};
  EXPECT_FALSE(base::write_all(file_.get(), "abc"));
  EXPECT_EQ(content(), "");
}

}  // namespace
