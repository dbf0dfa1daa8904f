// The check of the client path after a download: the file the download
// verified and put in place is trusted unread; anything else at the path is
// read and digested.
#include "local/trust/client_verification.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string trusted_bytes = "#!/bin/sh\necho trusted build\n";
const std::string other_bytes = "#!/bin/sh\necho another build\n";

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), 0644);
}

base::FileIdentity identity_of_path(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return {status.st_dev, status.st_ino};
}

class ClientCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "verify-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    client_ = dir_ + "/tallowickvrl";
    digest_ = local::sha256_of_file(write_and_name(dir_ + "/reference",
                                                   trusted_bytes))
                  .value_or("");
    ASSERT_FALSE(digest_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_and_name(const std::string& path, const std::string& bytes) {
    write_file(path, bytes);
    return path;
  }

  // Puts a file with `bytes` in place at the client path, as a new file
  // renamed over it, and returns its identity.
  base::FileIdentity place(const std::string& bytes) {
    const std::string part = dir_ + "/part";
    write_file(part, bytes);
    EXPECT_EQ(::rename(part.c_str(), client_.c_str()), 0);
    return identity_of_path(client_);
  }

  std::optional<local::ClientRejection> rejection(
      const std::optional<base::FileIdentity>& written) {
    std::string_view digest = digest_;
    return local::rejection_of_client(
        client_, written, {local::TrustedDigests(&digest, 1), {}, {}});
  }

  bool verified(const std::optional<base::FileIdentity>& written) {
    return !rejection(written).has_value();
  }

  std::string dir_;
  std::string client_;
  std::string digest_;
};

// The download checked the bytes as they streamed in; the bytes placed here
// differ from the trusted build, so a true answer shows the file was not
// read again, and a false one that it was.
TEST_F(ClientCheck, TheWrittenFileIsTrustedUnreadOnlyWhileThePathNamesIt) {
  struct Case {
    const char* what;
    std::function<void()> after;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the path still names the written file", nullptr, true},
      {"another file was renamed over it",
       [this] { place(other_bytes); },
       false},
      {"the written file was removed",
       [this] { ::unlink(client_.c_str()); },
       false},
      {"the written file became writable by its group",
       [this] { ::chmod(client_.c_str(), 0664); },
       false},
      {"the written file became writable by others",
       [this] { ::chmod(client_.c_str(), 0646); },
       false},
      {"a link to the written file stands at the path",
       [this] {
         const std::string moved = dir_ + "/moved";
         ::rename(client_.c_str(), moved.c_str());
         ::symlink(moved.c_str(), client_.c_str());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ + "/moved");
    base::FileIdentity written = place(other_bytes);
    if (c.after)
      c.after();
    EXPECT_EQ(verified(written), c.expected);
  }
}

TEST_F(ClientCheck, AFileOwnedBySomeoneElseIsRead) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "changing a file's owner needs root";
  base::FileIdentity written = place(other_bytes);
  ASSERT_EQ(::chown(client_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(verified(written));
}

TEST_F(ClientCheck, AnythingElseAtThePathIsReadAndDigested) {
  place(trusted_bytes);
  EXPECT_TRUE(verified(std::nullopt)) << "an earlier trusted client";
  base::FileIdentity untrusted = place(other_bytes);
  EXPECT_FALSE(verified(std::nullopt)) << "an earlier untrusted client";
  place(trusted_bytes);
  EXPECT_TRUE(verified(untrusted)) << "a trusted client renamed over it";
  ::unlink(client_.c_str());
  EXPECT_FALSE(verified(std::nullopt)) << "nothing at the path";
}

// Only a regular file can be trusted. Whatever else stands at the path is
// refused at once: a FIFO without a writer, a device that never ends, a
// directory, a socket; and the reason says what was found.
TEST_F(ClientCheck, OnlyARegularFileIsReadAndAnythingElseIsRefusedAtOnce) {
  using local::ClientFault;
  struct Case {
    const char* what;
    std::function<void()> make;
    ClientFault fault;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [this] { ASSERT_EQ(::mkfifo(client_.c_str(), 0644), 0); },
       ClientFault::not_regular_file},
      {"a link to /dev/zero",
       [this] { ASSERT_EQ(::symlink("/dev/zero", client_.c_str()), 0); },
       ClientFault::not_regular_file},
      {"a directory", [this] { fs::create_directory(client_); },
       ClientFault::not_regular_file},
      {"a socket",
       [this] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(client_.size(), sizeof address.sun_path);
         client_.copy(address.sun_path, client_.size());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                          sizeof address),
                   0);
         ::close(fd);
       },
       ClientFault::not_regular_file},
      {"a dangling link",
       [this] { ASSERT_EQ(::symlink("/nonexistent", client_.c_str()), 0); },
       ClientFault::missing},
      {"nothing", nullptr, ClientFault::missing},
      {"an untrusted build", [this] { place(other_bytes); },
       ClientFault::digest_not_listed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(client_);
    if (c.make)
      c.make();
    const auto start = std::chrono::steady_clock::now();
    std::optional<local::ClientRejection> refused = rejection(std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->fault, c.fault);
  }
}

}  // namespace
