/*
 * Checks the lookup of a program name along a colon-separated list of directories, first with the
 * list passed in directly and then with the list taken from PATH. The SearchPath fixture builds a
 * small tree under a temporary directory, and the tests compare the returned path with the
 * expected one, an empty string meaning that nothing was found. CommandPath extends that tree and
 * moves the process into it, so its TearDown goes back before the tree is removed.
 */
#include "local/process/command_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/local/process/process_test_support.h"

namespace {

using local::find_on_search_path;

// Directories "plain" (a non-executable tool), "folder" (a directory named
// tool), "first" and "second" (an executable tool each).
class SearchPath : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"plain", "folder", "first", "second"})
      ASSERT_EQ(::mkdir(in(name).c_str(), 0755), 0);
    tests::write_file(in("plain/tool"), "#!/bin/sh\n", 0644);
    // A directory with mode 0755 passes a bare test for execute permission, so only a look at the
    // file type rules this entry out.
    ASSERT_EQ(::mkdir(in("folder/tool").c_str(), 0755), 0);
    tests::write_file(in("first/tool"), "#!/bin/sh\n", 0755);
    tests::write_file(in("second/tool"), "#!/bin/sh\n", 0755);
  }

  std::string in(const std::string& name) const {
    return root_.path() + "/" + name;
  }

  tests::TemporaryDirectory root_;
};

TEST_F(SearchPath, FindsTheFirstExecutableFileInOrder) {
  EXPECT_EQ(find_on_search_path(in("plain") + ":" + in("folder") + ":" +
                                    in("first") + ":" + in("second"),
                                "tool"),
            in("first/tool"));
  EXPECT_EQ(find_on_search_path(in("second") + ":" + in("first"), "tool"),
            in("second/tool"));
  // Splitting at the colons gives three empty entries, two before the directory and one after it,
  // and none of them may end the search.
  EXPECT_EQ(find_on_search_path("::" + in("second") + ":", "tool"),
            in("second/tool"));
}

TEST_F(SearchPath, FindsNothingWhereNoEntryFits) {
  EXPECT_EQ(find_on_search_path("", "tool"), "");
  EXPECT_EQ(find_on_search_path(in("plain") + ":" + in("folder"), "tool"), "");
  EXPECT_EQ(find_on_search_path(in("first"), "other"), "");
}

TEST_F(SearchPath, SkipsEmptyAndRelativeEntries) {
  std::string previous = std::filesystem::current_path().string();
  // From inside "first", both "." and "../first" lead to an executable tool, so an empty result
  // proves that such entries are skipped, not searched in vain.
  ASSERT_EQ(::chdir(in("first").c_str()), 0);
  std::string found_from_relative =
      find_on_search_path(".::first:../first", "tool");
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  EXPECT_EQ(found_from_relative, "");
}

// PATH as the installer finds it, set or not, while the test's working
// directory holds a "bash" of its own at "./bash" and "bin/bash".
class CommandPath : public SearchPath {
 protected:
  void SetUp() override {
    SearchPath::SetUp();
    saved_directory_ = std::filesystem::current_path().string();
    ASSERT_EQ(::mkdir(in("bin").c_str(), 0755), 0);
    tests::write_file(in("bash"), "#!/bin/sh\n", 0755);
    tests::write_file(in("bin/bash"), "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chdir(root_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(saved_directory_.c_str()), 0); }

  std::string saved_directory_;
};

TEST_F(CommandPath, UnsetPathMeansTheSystemsDefaultSetPathIsUsedAsItStands) {
  // glibc's default: what execvp and the shells search without PATH.
  ASSERT_EQ(local::default_command_path(), "/bin:/usr/bin");
  struct Case {
    const char* name;
    std::optional<std::string> path;  // nullopt: PATH not set
    std::string found;
  };
  // The working directory would satisfy both entries of "bin:.:", which is why that case can tell
  // skipping from searching.
  const Case cases[] = {
      {"unset: the default path", std::nullopt, "/bin/bash"},
      {"relative entries only: skipped", "bin:.:", ""},
      {"set, but without bash", in("first") + ":" + in("plain"), ""},
      {"set and empty: not the default", "", ""},
      {"absolute entries still searched in order", in("bin") + ":/bin",
       in("bin/bash")},
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each round, so every case starts from the PATH the process had
    // before.
    tests::ScopedEnvironmentVariable variable("PATH", c.path);
    EXPECT_EQ(local::find_on_command_path("bash"), c.found) << c.name;
  }
}

}  // namespace
