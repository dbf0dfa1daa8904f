// The check of the client path after a download: the file the download
// verified and put in place is trusted unread; anything else at the path is
// read and digested; and only where no one but root could change the file,
// or the directories and links on the way to it. The binary runs as root
// in the sandbox, its files under $CLIENT_CHECK_ROOT (the sandbox's /run):
// a directory that root alone can change, as /tmp is not.
#include "local/trust/client_verification.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
    const char* root = std::getenv("CLIENT_CHECK_ROOT");
    ASSERT_NE(root, nullptr) << "run by ctest, inside the sandbox";
    std::string pattern = std::string(root) + "/verify-XXXXXX";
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

TEST_F(ClientCheck, AWrittenFileOwnedBySomeoneElseIsNotTrusted) {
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

// A trusted build is run only where no one but root could have changed it
// between the check and the run: the file, every directory on the way to
// it, and the way through each link. Anything else is refused whatever it
// holds, and the rejection names the entry at fault with its links
// resolved. Every row holds the trusted build.
TEST_F(ClientCheck, OnlyWhatRootAloneCanChangeIsTrusted) {
  using local::ClientFault;
  struct Case {
    const char* what;
    std::string setup;  // shell, in the test's directory
    std::optional<ClientFault> fault;
    std::string where;  // under the test's directory
  };
  const std::string nobody = "65534:65534";
  const Case cases[] = {
      {"root's file, mode 0755", "chmod 755 tallowickvrl", std::nullopt, ""},
      {"a link into a directory of root's alone",
       "mkdir -m 755 root-dir && mv tallowickvrl root-dir/ && "
       "ln -s root-dir/tallowickvrl tallowickvrl",
       std::nullopt, ""},
      {"a relative link through .. and a chain of links",
       "mkdir -m 755 a b && mv tallowickvrl b/real && ln -s ../b/real a/one && "
       "ln -s a/./one tallowickvrl",
       std::nullopt, ""},
      {"mode 0757", "chmod 757 tallowickvrl", ClientFault::writable_by_others,
       "/tallowickvrl"},
      {"mode 0775", "chmod 775 tallowickvrl", ClientFault::writable_by_others,
       "/tallowickvrl"},
      {"a file of another user's", "chown " + nobody + " tallowickvrl",
       ClientFault::not_root_owned, "/tallowickvrl"},
      {"a link into a directory of another user's",
       "mkdir -m 755 user && mv tallowickvrl user/ && chown " + nobody +
           " user && ln -s user/tallowickvrl tallowickvrl",
       ClientFault::directory_not_root_owned, "/user"},
      {"a link into a group-writable directory",
       "mkdir -m 775 shared && mv tallowickvrl shared/ && "
       "ln -s shared/tallowickvrl tallowickvrl",
       ClientFault::directory_writable_by_others, "/shared"},
      {"a link into a sticky directory that anyone may write to",
       "mkdir -m 1777 sticky && mv tallowickvrl sticky/ && "
       "ln -s sticky/tallowickvrl tallowickvrl",
       ClientFault::directory_writable_by_others, "/sticky"},
      {"a chain whose second link leads through another user's directory",
       "mkdir -m 755 user && chown " + nobody +
           " user && mv tallowickvrl user/real && ln -s user/real second && "
           "ln -s second tallowickvrl",
       ClientFault::directory_not_root_owned, "/user"},
      {"a link out of another user's directory back to root's own",
       "mkdir -m 755 user root-dir && mv tallowickvrl root-dir/ && "
       "ln -s ../root-dir/tallowickvrl user/link && chown -h " + nobody +
           " user user/link && ln -s user/link tallowickvrl",
       ClientFault::directory_not_root_owned, "/user"},
      {"a loop of links", "rm tallowickvrl && ln -s loop tallowickvrl && "
                          "ln -s tallowickvrl loop",
       ClientFault::unreadable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    write_file(client_, trusted_bytes);
    const std::string line = "cd '" + dir_ + "' && " + c.setup;
    ASSERT_EQ(std::system(line.c_str()), 0) << c.setup;
    std::optional<local::ClientRejection> refused = rejection(std::nullopt);
    ASSERT_EQ(refused.has_value(), c.fault.has_value());
    if (!refused)
      continue;
    EXPECT_EQ(refused->fault, *c.fault);
    EXPECT_EQ(refused->where, c.where.empty() ? "" : dir_ + c.where);
    if (refused->fault == ClientFault::unreadable) {
      EXPECT_EQ(refused->error, ELOOP);
    }
  }
}

// The file the download put in place is trusted unread only where the way
// to it is root's alone as well.
TEST_F(ClientCheck, TheWrittenFileInADirectoryOthersMayWriteToIsRefused) {
  base::FileIdentity written = place(trusted_bytes);
  ASSERT_EQ(::chmod(dir_.c_str(), 0775), 0);
  std::optional<local::ClientRejection> refused = rejection(written);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->fault, local::ClientFault::directory_writable_by_others);
  EXPECT_EQ(refused->where, dir_);
}

}  // namespace
