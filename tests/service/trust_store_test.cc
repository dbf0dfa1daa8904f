#include "service/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A scratch directory holding made-up certificate locations; removed with
// everything in it at the end of the test.
class TrustStoreLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trust-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(const std::string& name) const {
    return (root_ / name).string();
  }
  void make_file(const std::string& name) const {
    fs::create_directories(fs::path(path(name)).parent_path());
    std::ofstream(path(name)) << "certificates\n";
  }
  void make_directory(const std::string& name) const {
    fs::create_directories(path(name));
  }

  // The search with `files` and `dirs` as the known locations, each a name
  // under the scratch directory.
  service::TrustStore find(const std::vector<std::string>& files,
                           const std::vector<std::string>& dirs,
                           std::string cert_file = "",
                           std::string cert_dir = "") {
    std::vector<std::string> file_paths, dir_paths;
    for (const std::string& name : files) file_paths.push_back(path(name));
    for (const std::string& name : dirs) dir_paths.push_back(path(name));
    std::vector<std::string_view> file_views(file_paths.begin(),
                                             file_paths.end());
    std::vector<std::string_view> dir_views(dir_paths.begin(), dir_paths.end());
    service::TrustStoreSearch search;
    search.cert_file_variable = std::move(cert_file);
    search.cert_dir_variable = std::move(cert_dir);
    search.bundle_files = file_views;
    search.certificate_dirs = dir_views;
    return service::find_trust_store(search);
  }

  fs::path root_;
};

TEST_F(TrustStoreLookup, TakesTheFirstBundleThatIsAFile) {
  make_directory("first.pem");  // A directory where a bundle is looked for.
  make_file("third.pem");
  make_file("fourth.pem");
  service::TrustStore store =
      find({"first.pem", "second.pem", "third.pem", "fourth.pem"}, {});
  EXPECT_EQ(store.bundle_file, path("third.pem"));
  EXPECT_EQ(store.certificate_dirs, "");
}

TEST_F(TrustStoreLookup, FollowsSymbolicLinks) {
  make_file("real/bundle.pem");
  make_directory("real/hashed");
  fs::create_symlink(path("real/bundle.pem"), path("bundle-link.pem"));
  fs::create_symlink(path("real/hashed"), path("hashed-link"));
  fs::create_symlink(path("real/missing.pem"), path("dangling.pem"));
  service::TrustStore store =
      find({"dangling.pem", "bundle-link.pem"}, {"hashed-link"});
  EXPECT_EQ(store.bundle_file, path("bundle-link.pem"));
  EXPECT_EQ(store.certificate_dirs, path("hashed-link"));
}

TEST_F(TrustStoreLookup, JoinsEveryPresentDirectoryInOrder) {
  make_directory("one");
  make_file("two");  // A file where a directory is looked for.
  make_directory("four");
  service::TrustStore store = find({}, {"one", "two", "three", "four"});
  EXPECT_EQ(store.certificate_dirs, path("one") + ":" + path("four"));
  EXPECT_EQ(store.bundle_file, "");
}

TEST_F(TrustStoreLookup, VariablesReplaceTheirHalfAsTheyStand) {
  make_file("bundle.pem");
  make_directory("hashed");
  struct Case {
    std::string cert_file, cert_dir;
    std::string expected_file, expected_dirs;
  };
  const std::vector<Case> cases = {
      {"", "", path("bundle.pem"), path("hashed")},
      {"/nowhere/own.pem", "", "/nowhere/own.pem", path("hashed")},
      {"", "/a:/b", path("bundle.pem"), "/a:/b"},
      {"/nowhere/own.pem", "/a", "/nowhere/own.pem", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("SSL_CERT_FILE=" + c.cert_file +
                 " SSL_CERT_DIR=" + c.cert_dir);
    service::TrustStore store =
        find({"bundle.pem"}, {"hashed"}, c.cert_file, c.cert_dir);
    EXPECT_EQ(store.bundle_file, c.expected_file);
    EXPECT_EQ(store.certificate_dirs, c.expected_dirs);
  }
}

// A bundle that is not a regular file is unusable whether the search found
// it or SSL_CERT_FILE named it: OpenSSL would open it, and opening a FIFO
// waits for a writer. The search passes over such a bundle to the next one.
TEST_F(TrustStoreLookup, ABundleThatIsNoRegularFileIsUnusable) {
  make_file("real.pem");
  make_directory("hashed");
  make_directory("directory.pem");
  ASSERT_EQ(mkfifo(path("pipe.pem").c_str(), 0600), 0);
  fs::create_symlink(path("pipe.pem"), path("pipe-link.pem"));
  fs::create_symlink(path("real.pem"), path("real-link.pem"));
  struct Case {
    const char* name;
    std::vector<std::string> known;  // Known bundle locations, in order.
    std::string cert_file;           // SSL_CERT_FILE, a scratch name or a path.
    std::string expected_file;
    bool expected_usable;
  };
  const std::vector<Case> cases = {
      {"SSL_CERT_FILE a regular file",
       {},
       path("real.pem"),
       path("real.pem"),
       true},
      {"SSL_CERT_FILE a link to one",
       {},
       path("real-link.pem"),
       path("real-link.pem"),
       true},
      {"SSL_CERT_FILE missing",
       {},
       path("missing.pem"),
       path("missing.pem"),
       false},
      {"SSL_CERT_FILE a FIFO", {}, path("pipe.pem"), path("pipe.pem"), false},
      {"SSL_CERT_FILE a link to a FIFO",
       {},
       path("pipe-link.pem"),
       path("pipe-link.pem"),
       false},
      {"SSL_CERT_FILE a directory",
       {},
       path("directory.pem"),
       path("directory.pem"),
       false},
      {"SSL_CERT_FILE a character device", {}, "/dev/null", "/dev/null", false},
      {"SSL_CERT_FILE replaces a usable bundle found",
       {"real.pem"},
       path("pipe.pem"),
       path("pipe.pem"),
       false},
      {"the search passes over a FIFO and a link to one",
       {"pipe.pem", "pipe-link.pem", "real.pem"},
       "",
       path("real.pem"),
       true},
      {"the search finds nothing", {"pipe.pem", "missing.pem"}, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::TrustStore store = find(c.known, {"hashed"}, c.cert_file);
    EXPECT_EQ(store.bundle_file, c.expected_file);
    EXPECT_EQ(store.bundle_usable, c.expected_usable);
    EXPECT_EQ(store.certificate_dirs, path("hashed"));
  }
}

// OpenSSL only looks up ENTRY/HASH.N in a certificate directory, which fails
// at once when ENTRY is no directory, so SSL_CERT_DIR is passed on as it
// stands whatever its entries are, and the bundle half is not affected.
TEST_F(TrustStoreLookup, CertificateDirectoryEntriesPassAsTheyStand) {
  make_file("real.pem");
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  const std::string dirs = path("pipe") + ":" + path("missing") + ":/dev/null";
  service::TrustStore store = find({"real.pem"}, {}, "", dirs);
  EXPECT_EQ(store.certificate_dirs, dirs);
  EXPECT_EQ(store.bundle_file, path("real.pem"));
  EXPECT_TRUE(store.bundle_usable);
}

TEST_F(TrustStoreLookup, ReadsTheVariablesFromTheEnvironment) {
  ASSERT_EQ(setenv("SSL_CERT_FILE", "/nowhere/env.pem", 1), 0);
  ASSERT_EQ(setenv("SSL_CERT_DIR", "/nowhere/one:/nowhere/two", 1), 0);
  service::TrustStore store = service::find_trust_store();
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(store.bundle_file, "/nowhere/env.pem");
  EXPECT_EQ(store.certificate_dirs, "/nowhere/one:/nowhere/two");
}

}  // namespace
