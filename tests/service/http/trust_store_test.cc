#include "service/http/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "build_settings.h"
#include "service/http/trust_store_load.h"
#include "tests/support/trust_chains.h"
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
// What a store trusts, case by case: each row states what OpenSSL's own
// loading decides for one chain (checked against OpenSSL's eager store
// loaded straight from the same files), and the installer's search and
// loading must give that verdict, and the eager store's on every other
// chain of `fixed_chains()` as well.

using test_support::Ca;
using test_support::Form;
using test_support::ca_block;

// Chains of test_support::fixed_chains(), by index.
enum ChainIndex {
  by_root,
  by_rekeyed,
  by_intermediate_sent,
  by_intermediate_alone,
  by_other_root,
};

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string hashed_name_of(Ca ca) {
  return test_support::hashed_file_name(
      X509_get_subject_name(test_support::ca_certificate(ca)));
}

struct StoreCase {
  const char* name;
  std::optional<std::string> bundle;  // Its content; none: no bundle file.
  std::vector<std::pair<std::string, std::string>> directory;  // Files in it.
  ChainIndex chain;
  bool verified;  // What OpenSSL's own loading decides for `chain`.
};

class StoreVerdicts : public TrustStoreLookup {
 protected:
  void check(const StoreCase& c, int number) {
    SCOPED_TRACE(c.name);
    const std::string dir = path("case-" + std::to_string(number));
    fs::create_directories(dir);
    std::string bundle, hashed;
    if (c.bundle) {
      bundle = dir + "/bundle.pem";
      std::ofstream(bundle, std::ios::binary) << *c.bundle;
    }
    if (!c.directory.empty()) {
      hashed = dir + "/hashed";
      fs::create_directories(hashed);
      for (const auto& [name, content] : c.directory)
        std::ofstream(hashed + "/" + name, std::ios::binary) << content;
    }
    service::TrustStoreSearch search;
    search.cert_file_variable = bundle;
    search.cert_dir_variable = hashed;
    search.bundle_files = {};
    search.certificate_dirs = {};
    const std::vector<bool> eager = test_support::eager_verdicts(bundle, hashed);
    const std::vector<bool> installer = test_support::installer_verdicts(search);
    const std::vector<bool> first_chains = test_support::installer_verdicts(
        search, test_support::StoreUse::one_each);
    EXPECT_EQ(eager[c.chain], c.verified) << "OpenSSL's eager store";
    EXPECT_EQ(installer[c.chain], c.verified) << "the installer's store";
    EXPECT_EQ(installer, eager);
    EXPECT_EQ(first_chains,
              test_support::eager_verdicts(bundle, hashed,
                                           test_support::StoreUse::one_each))
        << "each chain on a store of its own";
  }
};

TEST_F(StoreVerdicts, WhatOpenSslsOwnLoadingDecides) {
  const std::string root = ca_block(Ca::root);
  const std::string other = ca_block(Ca::other_root);
  const std::string rejecting = ca_block(Ca::root, Form::rejects_server);
  const std::string bom = "\xEF\xBB\xBF";
  const std::string only_equals =
      "-----BEGIN CERTIFICATE-----\n====\n-----END CERTIFICATE-----\n";
  const std::string root_hashed = hashed_name_of(Ca::root);
  const std::string intermediate_hashed = hashed_name_of(Ca::intermediate);
  const StoreCase cases[] = {
      {"the root alone", root, {}, by_root, true},
      {"another root alone", other, {}, by_root, false},
      {"the root as X509 CERTIFICATE", ca_block(Ca::root, Form::old_name), {},
       by_root, true},
      {"CR LF line ends", with_crlf(other + root), {}, by_root, true},
      {"text around and between the blocks",
       "# roots\n" + other + "next:\n" + root + "trailing", {}, by_root, true},
      // A bundle that OpenSSL refuses whole verifies nothing.
      {"a certificate whose body does not decode",
       root + test_support::malformed_block("CERTIFICATE"), {}, by_root, false},
      {"a malformed X509 CRL block",
       root + test_support::malformed_block("X509 CRL"), {}, by_root, false},
      {"a malformed private-key block",
       root + test_support::malformed_block("PRIVATE KEY"), {}, by_root, false},
      {"a block of only ====", root + only_equals, {}, by_root, false},
      {"a bundle cut short in its last block",
       other + root.substr(0, root.size() / 2), {}, by_other_root, false},
      {"no certificate at all", "no certificate here\n", {}, by_root, false},
      {"an empty bundle", "", {}, by_root, false},
      // What OpenSSL reads past, or reads.
      {"a malformed block of a kind not read",
       root + test_support::malformed_block("SOMETHING ELSE"), {}, by_root,
       true},
      {"a sound CRL and private key beside the root",
       test_support::crl_block() + root + test_support::private_key_block(), {},
       by_root, true},
      {"a BOM before the first block", bom + root, {}, by_root, true},
      {"a BOM before the root, after another certificate", other + bom + root,
       {}, by_root, true},
      {"the root's BEGIN 254 characters into a longer line",
       other + std::string(254, 'x') + root, {}, by_root, true},
      {"the root's BEGIN 253 characters into a longer line",
       other + std::string(253, 'x') + root, {}, by_root, false},
      // Trust settings of TRUSTED CERTIFICATE blocks; for one certificate
      // the first block read counts.
      {"the root rejected for serverAuth", rejecting, {}, by_root, false},
      {"that block after a BOM, before the root as CERTIFICATE",
       other + bom + rejecting + root, {}, by_root, false},
      {"that block 254 characters into a line, before the root",
       other + std::string(254, 'x') + rejecting + root, {}, by_root, false},
      {"that block after the root as CERTIFICATE", root + rejecting, {},
       by_root, true},
      {"the root trusted for serverAuth",
       ca_block(Ca::root, Form::trusts_server), {}, by_root, true},
      {"the root in a TRUSTED block without settings",
       ca_block(Ca::root, Form::trusted), {}, by_root, true},
      {"the root trusted for clientAuth only",
       ca_block(Ca::root, Form::trusts_client), {}, by_root, false},
      {"the root rejected for any use",
       ca_block(Ca::root, Form::rejects_any), {}, by_root, false},
      // Several certificates of one subject.
      {"a renewed root: the expired one first, then the renewal",
       ca_block(Ca::root_expired) + ca_block(Ca::root_renewed), {}, by_root,
       true},
      {"the expired root alone", ca_block(Ca::root_expired), {}, by_root, false},
      {"a root and its successor of a new key: the successor's chain",
       root + ca_block(Ca::root_rekeyed), {}, by_rekeyed, true},
      // Partial chains, as libcurl verifies.
      {"the intermediate alone, not sent", ca_block(Ca::intermediate), {},
       by_intermediate_alone, true},
      {"the root alone, the intermediate not sent", root, {},
       by_intermediate_alone, false},
      {"the server's own certificate in the bundle, its issuer nowhere",
       test_support::leaf_block(test_support::Leaf::by_intermediate), {},
       by_intermediate_alone, true},
      // The certificate directory.
      {"the root only in the directory", std::nullopt, {{root_hashed, root}},
       by_root, true},
      {"a bundle without the root, the root in the directory", other,
       {{root_hashed, root}}, by_root, true},
      {"a refused bundle, the root in the directory",
       root + test_support::malformed_block("CERTIFICATE"),
       {{root_hashed, root}}, by_root, false},
      {"the bundle's successor of the root's subject shadows the directory",
       ca_block(Ca::root_rekeyed), {{root_hashed, root}}, by_root, false},
      {"the bundle rejects the root, the directory has it under its hash",
       rejecting, {{root_hashed, root}}, by_root, false},
      // The directory's file for the intermediate's subject hash also holds
      // the root, and is read before the root is looked up.
      {"a subject-hash collision: the bundle rejects the root",
       rejecting, {{intermediate_hashed, root}}, by_intermediate_sent, false},
      {"the same collision, the bundle trusts the root", root,
       {{intermediate_hashed, root}}, by_intermediate_sent, true},
      {"a renewed root in one file of the directory", std::nullopt,
       {{root_hashed,
         ca_block(Ca::root_expired) + ca_block(Ca::root_renewed)}},
       by_root, true},
  };
  int number = 0;
  for (const StoreCase& c : cases) check(c, number++);
}

// A bundle that is no regular file is never handed to OpenSSL.
TEST_F(StoreVerdicts, AnUnusableBundleGivesNoStore) {
  make_directory("directory.pem");
  for (const std::string& bundle : {path("directory.pem"), path("missing.pem")}) {
    SCOPED_TRACE(bundle);
    service::TrustStore where;
    where.bundle_file = bundle;
    where.bundle_usable = false;
    const service::LoadedTrustStore loaded = service::load_trust_store(where);
    EXPECT_EQ(loaded.fault, service::TrustStoreFault::unusable_bundle);
    EXPECT_EQ(loaded.store, nullptr);
  }
  service::TrustStore refused;
  refused.bundle_file = path("refused.pem");
  std::ofstream(refused.bundle_file) << "no certificate here\n";
  EXPECT_EQ(service::load_trust_store(refused).fault,
            service::TrustStoreFault::refused_bundle);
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

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
    if (!fs::exists(ca_dir_ + "/ca-key.pem")) {
      // The sandbox makes the test CA on its first run.
      test_support::SandboxOptions options;
      options.command = {"true"};
      test_support::run_in_sandbox(options);
    }
    ASSERT_TRUE(fs::exists(ca_dir_ + "/ca-key.pem"));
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
    // Bundles of the issue's cases, around the test CA.
    const std::string ca_pem = file_text(ca_dir_ + "/ca.pem");
    const std::string other_pem = file_text(ca_dir_ + "/other-ca.pem");
    std::ofstream(path("bad-body.pem"))
        << ca_pem << test_support::malformed_block("CERTIFICATE");
    std::ofstream(path("equals.pem"))
        << ca_pem
        << "-----BEGIN CERTIFICATE-----\n====\n-----END CERTIFICATE-----\n";
    std::ofstream(path("bom.pem")) << other_pem << "\xEF\xBB\xBF" << ca_pem;
    ASSERT_TRUE(shell("openssl x509 -in " + ca_dir_ +
                      "/ca.pem -addreject serverAuth -trustout -out " +
                      path("rejecting.pem")));
    const std::string expired = expired_copy_of_the_test_ca();
    ASSERT_FALSE(expired.empty());
    std::ofstream(path("renewed.pem")) << expired << ca_pem;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(const std::string& name) const {
    return (root_ / name).string();
  }

  // The test CA with its own subject and key, expired: what a renewal
  // leaves behind.
  std::string expired_copy_of_the_test_ca() const {
    FILE* ca = std::fopen((ca_dir_ + "/ca.pem").c_str(), "r");
    FILE* key = std::fopen((ca_dir_ + "/ca-key.pem").c_str(), "r");
    X509* certificate =
        ca != nullptr ? PEM_read_X509(ca, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* private_key =
        key != nullptr ? PEM_read_PrivateKey(key, nullptr, nullptr, nullptr)
                       : nullptr;
    std::string copy;
    if (certificate != nullptr && private_key != nullptr)
      copy = test_support::self_signed_copy(certificate, private_key, -400, -30);
    X509_free(certificate);
    EVP_PKEY_free(private_key);
    if (ca != nullptr)
      std::fclose(ca);
    if (key != nullptr)
      std::fclose(key);
    return copy;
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
      {"the CA, then a certificate whose body does not decode", false,
       {file + path("bad-body.pem"), dir + hashed}, nothing_verified},
      {"the CA, then a block of only ====", false,
       {file + path("equals.pem"), dir + hashed}, nothing_verified},
      // Blocks that OpenSSL's reader reads, and what they say.
      {"the CA after a BOM, after another CA", false,
       {file + path("bom.pem")}, refusal_seen},
      {"the CA in a TRUSTED CERTIFICATE block rejecting serverAuth", false,
       {file + path("rejecting.pem")}, nothing_verified},
      {"that block, and the CA in a directory", false,
       {file + path("rejecting.pem"), dir + hashed}, nothing_verified},
      {"a renewed CA: the expired one first, then the renewal", false,
       {file + path("renewed.pem")}, refusal_seen},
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
