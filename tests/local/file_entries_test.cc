// What counts as an entry at a path, and what the removal takes away: the
// alias step's view of whatever stands at the alias path.
#include "local/file_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class FileEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "entries-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string in(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
};

// What lstat finds at `path`, as a word.
std::string kind_at(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0)
    return errno == ENOENT ? "absent" : "unreadable";
  if (S_ISLNK(status.st_mode))
    return "link";
  if (S_ISDIR(status.st_mode))
    return "directory";
  return S_ISREG(status.st_mode) ? "file" : "other";
}

TEST_F(FileEntries, OnlyNoSuchEntryIsAbsentAndOnlyFilesLinksAndEmptyDirsGo) {
  struct Case {
    const char* name;
    const char* setup;  // shell, run in the test directory; makes "entry"
    std::string path;   // relative to the test directory
    bool exists;
    std::string kind_after_unlink;
    bool link_made_after;  // a new symbolic link can then stand there
  };
  const Case cases[] = {
      {"nothing", "true", "entry", false, "absent", true},
      {"regular file", "echo x > entry", "entry", true, "absent", true},
      {"link to a file", "echo x > target && ln -s target entry", "entry", true,
       "absent", true},
      // stat fails with ENOENT: absent, so the link stays and blocks the
      // new one.
      {"dangling link", "ln -s missing entry", "entry", false, "link", false},
      // stat fails with ELOOP: present, and the link itself is unlinked.
      {"link loop", "ln -s entry entry", "entry", true, "absent", true},
      {"two links in a loop", "ln -s other entry && ln -s entry other", "entry",
       true, "absent", true},
      {"empty directory", "mkdir entry", "entry", true, "absent", true},
      {"directory with entries", "mkdir entry && touch entry/inside", "entry",
       true, "directory", false},
      // stat fails with ENOTDIR: present, though nothing can be removed.
      {"below a regular file", "echo x > entry", "entry/below", true,
       "unreadable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    ASSERT_TRUE(fs::create_directory(root_));
    const std::string command = "cd '" + root_ + "' && " + c.setup;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string path = in(c.path);
    EXPECT_EQ(local::file_exists(path), c.exists);
    local::unlink(path);
    EXPECT_EQ(kind_at(path), c.kind_after_unlink);
    EXPECT_EQ(::symlink("/usr/bin/tallowickvrl", path.c_str()) == 0,
              c.link_made_after);
  }
}

TEST_F(FileEntries, RemovingALinkLeavesItsTarget) {
  std::ofstream(in("target")) << "keep";
  ASSERT_EQ(::symlink("target", in("entry").c_str()), 0);
  local::unlink(in("entry"));
  EXPECT_EQ(kind_at(in("entry")), "absent");
  EXPECT_EQ(kind_at(in("target")), "file");
}

}  // namespace
