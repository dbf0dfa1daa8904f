/*
 * Runs the replacement-file code against a real temporary directory that is rebuilt for each test
 * and removed afterwards. The first tests ask which directory entries count as regular files, the
 * answer that clean-up of leftover part files depends on. The others take a replacement through
 * creating, writing, optionally reading back and committing, then compare the directory or the
 * placed file with what should be there. Within a replacement the order matters: validity is
 * checked before any write, and commit comes last.
 */
#include "base/replacement_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/local/process/byte_pattern.h"

namespace {

namespace fs = std::filesystem;

class LeftoverEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "parts-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::ofstream(root_ / "file") << "bytes";
    fs::create_directory(root_ / "directory");
    fs::create_symlink(root_ / "file", root_ / "link-to-file");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    // Entries are looked up by bare name relative to this descriptor, so it stays open until
    // TearDown.
    directory_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory_fd_, 0);
  }
  void TearDown() override {
    ::close(directory_fd_);
    fs::remove_all(root_);
  }

  fs::path root_;
  // When SetUp fails before the open, TearDown still runs and closes -1, which fails without
  // touching a real descriptor.
  int directory_fd_ = -1;
};

// File systems that report DT_UNKNOWN get the answer from the entry itself;
// a link is never taken for the file it points to.
TEST_F(LeftoverEntry, UnknownEntryTypeIsLookedUp) {
  struct Case {
    const char* name;
    bool regular;
  };
  // The missing name covers a lookup that fails: it counts as not regular.
  for (const Case& entry : {Case{"file", true}, Case{"directory", false},
                            Case{"link-to-file", false}, Case{"fifo", false},
                            Case{"missing", false}}) {
    EXPECT_EQ(
        base::is_regular_file_entry(directory_fd_, entry.name, DT_UNKNOWN),
        entry.regular)
        << entry.name;
  }
}

TEST_F(LeftoverEntry, KnownEntryTypeIsTakenAsReported) {
  EXPECT_TRUE(base::is_regular_file_entry(directory_fd_, "file", DT_REG));
  EXPECT_FALSE(
      base::is_regular_file_entry(directory_fd_, "link-to-file", DT_LNK));
  EXPECT_FALSE(base::is_regular_file_entry(directory_fd_, "directory", DT_DIR));
}

// Only part files that no writer holds are leftovers; whatever else bears
// their names stays.
TEST_F(LeftoverEntry, CleanUpRemovesOnlyUnusedRegularPartFiles) {
  const fs::path dir = root_ / "bin";
  fs::create_directory(dir);
  auto part = [&dir](const char* suffix) {
    return dir / (std::string(".client.part-") + suffix);
  };
  std::ofstream(part("killed")) << "half";
  std::ofstream(part("in-use")) << "half";
  fs::create_directory(part("directory"));
  fs::create_symlink(root_ / "file", part("link"));
  ASSERT_EQ(::mkfifo(part("fifo").c_str(), 0600), 0);
  std::ofstream(dir / "client") << "old";
  // A flock belongs to the open file description, so this lock conflicts with one tried through a
  // separate open, even in the same process. The test can therefore play the writer itself, as
  // long as the descriptor stays open across the clean-up.
  const int writer = ::open(part("in-use").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);

  base::remove_leftover_parts((dir / "client").string());
  ::close(writer);

  std::set<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    left.insert(entry.path().filename().string());
  // Of the part names only "killed" is gone: it was regular and unlocked.
  EXPECT_EQ(left, (std::set<std::string>{
                      "client", ".client.part-in-use", ".client.part-directory",
                      ".client.part-link", ".client.part-fifo"}));
  EXPECT_TRUE(fs::exists(root_ / "file"));
}

// A replacement that fails says at which step, with the system's error, and
// leaves the directory as it was.
TEST_F(LeftoverEntry, AFailedReplacementSaysWhy) {
  using base::ReplacementError;
  using base::ReplacementStep;
  const fs::path in_the_way = root_ / "in-the-way";
  fs::create_directory(in_the_way);
  std::ofstream(in_the_way / "entry") << "x";
  // These are SetUp's entries plus the one made above; an entry added to SetUp must be added here
  // too.
  const std::set<std::string> before = {"file", "directory", "link-to-file",
                                        "fifo", "in-the-way"};
  struct Case {
    const char* what;
    fs::path destination;
    ReplacementError error;
  };
  // The first case fails at construction, as the parent directory is missing. The second can
  // create and write its file in root_, and fails only when commit renames it onto a directory.
  const Case cases[] = {
      {"no such directory", root_ / "absent" / "client",
       {ReplacementStep::create, ENOENT}},
      {"a directory in the way", in_the_way, {ReplacementStep::rename, EISDIR}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::ReplacementFile file(c.destination.string());
    base::ReplacementResult result;
    if (file.valid()) {
      ASSERT_TRUE(file.write("new"));
      result = file.commit();
    } else {
      result.error = file.error();
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(*result.error, c.error);
    // The replacement object is still alive here, so a failed commit must already have removed its
    // part file, without waiting for the destructor.
    std::set<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(root_))
      left.insert(entry.path().filename().string());
    EXPECT_EQ(left, before);
  }
}

// The new file's content, read back before it is committed, is every byte
// written so far, in order, whether it still sat in the write buffer or was
// written through; the writes after it and the commit go on as before.
TEST_F(LeftoverEntry, ReadBackGivesEverythingWrittenSoFar) {
  constexpr std::size_t buffer = base::ReplacementFile::write_buffer_bytes;
  struct Case {
    const char* what;
    std::vector<std::size_t> writes;  // sizes, in order
  };
  // The zero-size write must succeed and add nothing. In the large case 4 * buffer + 6 bytes are
  // read back, which takes at least five pieces.
  const Case cases[] = {
      {"nothing", {}},
      {"small writes, all still buffered", {1, 7, 0, 13, 4093}},
      {"small writes past the buffer", std::vector<std::size_t>(100, 4099)},
      {"one write of the buffer's size", {buffer}},
      {"large writes", {3 * buffer + 5, buffer + 1}},
      {"small, large, small", {11, 2 * buffer - 1, 17, buffer - 3}},
  };
  const fs::path destination = root_ / "client";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t total = 0;
    for (std::size_t size : c.writes)
      total += size;
    // Nine bytes are held back for a write after the read-back: the small case reads back 4114
    // bytes and places 4123.
    const std::string bytes = tests::byte_pattern(total + 9);
    base::ReplacementFile file(destination.string());
    ASSERT_TRUE(file.valid());
    std::string_view rest = bytes;
    for (std::size_t size : c.writes) {
      ASSERT_TRUE(file.write(rest.substr(0, size)));
      rest.remove_prefix(size);
    }
    std::string read;
    std::size_t largest_piece = 0;
    ASSERT_TRUE(file.read_back([&](std::string_view piece) {
      read.append(piece);
      largest_piece = std::max(largest_piece, piece.size());
    }));
    EXPECT_TRUE(read == bytes.substr(0, total))
        << read.size() << " bytes read back of " << total;
    EXPECT_LE(largest_piece, buffer);
    // Reading back must not move the write position, or these nine bytes would land in the wrong
    // place.
    ASSERT_TRUE(file.write(rest));
    ASSERT_TRUE(file.commit());
    std::ifstream placed(destination, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(placed), {}};
    EXPECT_TRUE(content == bytes) << content.size() << " bytes placed";
  }
}

}  // namespace
