#include "service/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "build_settings.h"
#include "service/trust_store_lookup.h"
#include "tests/support/sandbox_run.h"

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

// ---------------------------------------------------------------------------
// The plain reading of a bundle gives the bytes OpenSSL's PEM reader gives,
// or leaves the file to that reader.

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The DER of the "CERTIFICATE" blocks, as OpenSSL's PEM reader reads them.
std::vector<std::string> pem_reader_certificates(const std::string& content) {
  std::vector<std::string> found;
  BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  while (PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
    if (std::string(name) == "CERTIFICATE")
      found.emplace_back(reinterpret_cast<char*>(data),
                         static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return found;
}

// `pem` with its base64 in lines of `width` characters.
std::string rewrapped(const std::string& pem, std::size_t width) {
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  std::string body;
  for (char c : pem.substr(begin.size(), pem.find(end) - begin.size()))
    if (c != '\n')
      body += c;
  std::string out = begin;
  for (std::size_t at = 0; at < body.size(); at += width)
    out += body.substr(at, width) + "\n";
  return out + end;
}

TEST(PlainBundle, ReadsWhatThePemReaderReadsOrLeavesTheFileToIt) {
  const std::string ca = file_text(test_support::test_ca_dir() + "/ca.pem");
  const std::string other = file_text(test_support::test_ca_dir() + "/other-ca.pem");
  ASSERT_FALSE(ca.empty());
  ASSERT_FALSE(other.empty());
  const std::string system_bundle =
      file_text("/etc/ssl/certs/ca-certificates.crt");
  std::string crlf;
  for (char c : ca) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string trusted_block =
      "-----BEGIN TRUSTED CERTIFICATE-----\n" +
      ca.substr(ca.find('\n') + 1, ca.find("-----END") - ca.find('\n') - 1) +
      "-----END TRUSTED CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string content;
    bool plain;  // Read here; else left to OpenSSL's reader.
  };
  const Case cases[] = {
      {"the system bundle", system_bundle, !system_bundle.empty()},
      {"one CA", ca, true},
      {"two CAs with text around them",
       "# first\n" + ca + "\nsecond:\n" + other + "trailing text", true},
      {"no line end after the last block", ca.substr(0, ca.size() - 1), true},
      {"CR LF line ends", crlf, false},
      {"lines of 76 characters", rewrapped(ca, 76), false},
      {"a short line before the last", rewrapped(ca, 64).insert(28, "QUJD\n"),
       false},
      {"a trusted-certificate block", ca + trusted_block, false},
      {"a block cut short", ca + ca.substr(0, ca.size() / 2), false},
      {"white space after the first line",
       std::string(ca).insert(27, " "), false},
      {"no block at all", "no certificate here\n", false},
      {"an empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<std::string>> plain =
        service::plain_bundle_certificates(c.content);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain && c.plain) {
      EXPECT_EQ(*plain, pem_reader_certificates(c.content));
      EXPECT_FALSE(plain->empty());
    }
  }
}

// ---------------------------------------------------------------------------
// What the installer trusts, seen from a real run in the sandbox: the info
// endpoint answers with a refusal whose message is printed only when the
// TLS connection to it was verified. Each case runs directly and through
// the proxy (a CONNECT tunnel), with the system bundle trusting the test CA
// or not.

using nlohmann::json;

const std::string refusal_seen = "\n\x1b[91mseen\x1b[0m\n\n";
const std::string nothing_verified = "\n\n";

json refusal_scenario() {
  const std::string target =
      "/APIV5/getinfo?key=" + std::string(build_settings::product_key);
  return json{{"routes",
               json::array({json{{"target", target},
                                 {"port", 443},
                                 {"answers",
                                  json::array({json{
                                      {"status", 403},
                                      {"body", R"({"Status":"error","Msg":"seen"})"}}})}}})}};
}

int tunnels(const test_support::SandboxRun& run) {
  int count = 0;
  for (const json& entry : run.log)
    count += entry.value("event", "") == "proxy" &&
             entry.value("method", "") == "CONNECT";
  return count;
}

bool shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// Certificates made for the cases: a CA with the test CA's subject but a key
// of its own (once as written, once in other letter case and spacing, which
// names compare equal to), a directory holding the first, and bundles that
// no TLS library could use.
class TrustedThroughTheStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path parent = fs::path(TRUST_TEST_STATE_DIR);
    fs::create_directories(parent);
    std::string pattern = (parent / "trust-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_TRUE(make_ca("/CN=Tallowick Test CA", "twin"));
    ASSERT_TRUE(make_ca("/CN=TALLOWICK   test ca", "twin-case"));
    fs::create_directories(path("twin-hashed"));
    fs::copy_file(path("twin.pem"), path("twin-hashed/twin.pem"));
    ASSERT_TRUE(shell("openssl rehash " + path("twin-hashed") + " 2>/dev/null"));
    std::ofstream(path("garbage.pem")) << "no certificate here\n";
    std::ofstream(path("empty.pem"));
    // A PEM block cut short: its base64 and its end line are missing.
    std::ifstream ca(ca_dir_ + "/ca.pem");
    std::string first_line;
    std::getline(ca, first_line);
    std::ofstream(path("cut.pem")) << first_line << "\nMIIB\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(const std::string& name) const {
    return (root_ / name).string();
  }

  bool make_ca(const std::string& subject, const std::string& name) const {
    return shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 30 -subj '" + subject + "' -keyout " +
        path(name + "-key.pem") + " -out " + path(name + ".pem") +
        " -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
  }

  const std::string ca_dir_ = test_support::test_ca_dir();
  fs::path root_;
};

TEST_F(TrustedThroughTheStore, TheBundleAndTheDirectoriesAsOpenSslLoadsThem) {
  struct Case {
    const char* name;
    bool system_bundle_trusts_test_ca;
    std::vector<std::string> env;
    std::string output;
  };
  const std::string file = "SSL_CERT_FILE=";
  const std::string dir = "SSL_CERT_DIR=";
  const std::string hashed = ca_dir_ + "/hashed";
  const Case cases[] = {
      {"the CA only in the system bundle", true, {}, refusal_seen},
      {"the CA in neither", false, {}, nothing_verified},
      {"the CA only in a directory",
       false,
       {dir + "/nonexistent:" + hashed},
       refusal_seen},
      {"SSL_CERT_FILE names a bundle with the CA",
       false,
       {file + ca_dir_ + "/ca.pem"},
       refusal_seen},
      {"SSL_CERT_FILE replaces a system bundle with the CA",
       true,
       {file + ca_dir_ + "/other-ca.pem"},
       nothing_verified},
      {"SSL_CERT_DIR replaces the directories, the bundle stays",
       true,
       {dir + path("twin-hashed")},
       refusal_seen},
      {"SSL_CERT_DIR elsewhere and a bundle without the CA",
       false,
       {dir + "/nonexistent"},
       nothing_verified},
      // For a subject the bundle has, the directories are not asked.
      {"a bundle's CA of the same subject shadows the directory's",
       false,
       {file + path("twin.pem"), dir + hashed},
       nothing_verified},
      {"the same with the subject in other case and spacing",
       false,
       {file + path("twin-case.pem"), dir + hashed},
       nothing_verified},
      {"the bundle's CA comes first, a directory's twin is not needed",
       false,
       {file + ca_dir_ + "/ca.pem", dir + path("twin-hashed")},
       refusal_seen},
      // A bundle that cannot be read as one fails every connection, even
      // one the directories could verify.
      {"a bundle with no certificate", false,
       {file + path("garbage.pem"), dir + hashed}, nothing_verified},
      {"an empty bundle", false,
       {file + path("empty.pem"), dir + hashed}, nothing_verified},
      {"a bundle cut short", false,
       {file + path("cut.pem"), dir + hashed}, nothing_verified},
  };
  for (const bool proxied : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (proxied ? ", through the proxy" : ""));
      test_support::SandboxOptions options;
      options.scenario = refusal_scenario();
      options.trust_test_ca = c.system_bundle_trusts_test_ca;
      options.env = c.env;
      if (proxied)
        options.env.push_back("https_proxy=http://127.0.0.1:3128");
      test_support::SandboxRun run = test_support::run_in_sandbox(options);
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.stdout_bytes, c.output);
      EXPECT_EQ(run.stderr_bytes, "");
      if (proxied)
        EXPECT_GT(tunnels(run), 0);
      else
        EXPECT_EQ(tunnels(run), 0);
    }
  }
}

}  // namespace
