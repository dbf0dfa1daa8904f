// A helper child whose work throws: it ends there, and its parent learns
// that the work was not done.
#include "base/helper_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// A file of the parent's that it removes when this goes, as a download's
// part file is removed. A copy of the parent that unwinds this far removes
// it too, then ends at once, so that it runs nothing more of the test.
class ParentsFile {
 public:
  explicit ParentsFile(fs::path path) : path_(std::move(path)) {
    std::ofstream(path_) << "the parent's";
  }
  ParentsFile(const ParentsFile&) = delete;
  ParentsFile& operator=(const ParentsFile&) = delete;
  ~ParentsFile() {
    ::unlink(path_.c_str());
    if (::getpid() != owner_)
      ::_exit(0);
  }

 private:
  fs::path path_;
  const pid_t owner_ = ::getpid();
};

TEST(HelperProcess, WorkThatThrowsEndsTheChildAsAFailure) {
  std::string pattern = (fs::temp_directory_path() / "helper-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path file = fs::path(pattern) / "part";
  struct Case {
    const char* what;
    std::function<void()> work;
    bool ended_well;
  };
  const Case cases[] = {
      {"work done", [] {}, true},
      {"out of memory", [] { throw std::bad_alloc(); }, false},
      {"a library's error", [] { throw std::runtime_error("no"); }, false},
      {"anything thrown", [] { throw 7; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParentsFile parents_file(file);
    base::UniqueFd channel;
    int error = 0;
    std::optional<base::HelperProcess> child =
        base::HelperProcess::start_with_channel(
            {}, [&c](int) { c.work(); }, channel, error);
    ASSERT_TRUE(child) << error;
    EXPECT_EQ(child->wait(), c.ended_well);
    EXPECT_TRUE(fs::exists(file));
  }
  fs::remove_all(pattern);
}

}  // namespace
