// Bundles and certificate directories built from a handful of certificates
// and the forms a bundle takes in the wild or by mistake: BOMs, long lines,
// CR LF, text between blocks, rewrapped and cut blocks, bad blocks of each
// type, TRUSTED CERTIFICATE blocks with trust and reject settings, several
// certificates of one subject, directory files named by another subject's
// hash. The installer's store (found by its search, loaded by its loading,
// set into TLS contexts as the session does) must give the verdict of
// OpenSSL's own eager store on every one of a fixed set of chains.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "service/http/trust_store.h"
#include "tests/support/trust_chains.h"

namespace {

namespace fs = std::filesystem;
using test_support::Ca;
using test_support::Form;

// A directory of this process's own for the files of each input; removed
// when the process ends.
class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (fs::temp_directory_path() / "trust-store-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      __builtin_trap();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& scratch() {
  static const Scratch dir;
  return dir.path();
}

constexpr const char* block_types[] = {
    "CERTIFICATE",     "X509 CERTIFICATE",      "TRUSTED CERTIFICATE",
    "X509 CRL",        "PRIVATE KEY",           "EC PRIVATE KEY",
    "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "PUBLIC KEY",
    "SOMETHING ELSE",
};

Ca pick_ca(FuzzedDataProvider& input) {
  return test_support::all_cas[input.ConsumeIntegralInRange<std::size_t>(
      0, std::size(test_support::all_cas) - 1)];
}

// The base64 lines of a block rewrapped to `width` characters.
std::string rewrapped(const std::string& block, std::size_t width) {
  const std::size_t body_at = block.find('\n');
  const std::size_t end_at = block.rfind("-----END");
  if (body_at == std::string::npos || end_at == std::string::npos ||
      end_at <= body_at)
    return block;
  std::string body;
  for (char c : block.substr(body_at + 1, end_at - body_at - 1))
    if (c != '\n')
      body += c;
  std::string out = block.substr(0, body_at + 1);
  for (std::size_t at = 0; at < body.size(); at += width)
    out += body.substr(at, width) + "\n";
  return out + block.substr(end_at);
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string one_block(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
    case 1:
    case 2:
      return test_support::ca_block(
          pick_ca(input), static_cast<Form>(input.ConsumeIntegralInRange<int>(
                              0, test_support::form_count - 1)));
    case 3:
      return input.ConsumeBool() ? test_support::crl_block()
                                 : test_support::private_key_block();
    case 4:
      return test_support::malformed_block(
          block_types[input.ConsumeIntegralInRange<std::size_t>(
              0, std::size(block_types) - 1)]);
    case 5:
      return "-----BEGIN CERTIFICATE-----\n====\n-----END CERTIFICATE-----\n";
    default:
      return input.ConsumeRandomLengthString(80) + "\n";
  }
}

// One block as it may stand in a file: after a BOM or text on its line,
// rewrapped, with CR LF, with a byte changed, cut short.
std::string mutated_block(FuzzedDataProvider& input) {
  std::string block = one_block(input);
  const int mutations = input.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < mutations; ++i) {
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: block = "\xEF\xBB\xBF" + block; break;
      case 1: {
        // Text before BEGIN on its line, near OpenSSL's 254-byte pieces.
        const std::size_t length = input.ConsumeBool()
            ? input.ConsumeIntegralInRange<std::size_t>(250, 258)
            : input.ConsumeIntegralInRange<std::size_t>(0, 600);
        block = std::string(length, 'x') + block;
        break;
      }
      case 2: block = with_crlf(block); break;
      case 3:
        block = rewrapped(block, input.ConsumeIntegralInRange<std::size_t>(1, 300));
        break;
      case 4:
        block.resize(input.ConsumeIntegralInRange<std::size_t>(0, block.size()));
        break;
      case 5:
        if (!block.empty())
          block[input.ConsumeIntegralInRange<std::size_t>(0, block.size() - 1)] =
              input.ConsumeIntegral<char>();
        break;
      case 6: block = input.ConsumeRandomLengthString(40) + "\n" + block; break;
      default: block += block; break;  // The same block twice.
    }
  }
  return block;
}

std::string some_blocks(FuzzedDataProvider& input, int most) {
  std::string text;
  const int count = input.ConsumeIntegralInRange<int>(0, most);
  for (int i = 0; i < count; ++i) text += mutated_block(input);
  if (input.ConsumeBool() && !text.empty())
    text.resize(input.ConsumeIntegralInRange<std::size_t>(0, text.size()));
  return text;
}

// The name of a directory file: a CA's or a server's subject hash, so that
// a file may hold certificates of another subject than its name says.
std::string directory_file_name(FuzzedDataProvider& input) {
  X509* named = input.ConsumeBool()
                    ? test_support::ca_certificate(pick_ca(input))
                    : test_support::leaf_certificate(
                          static_cast<test_support::Leaf>(
                              input.ConsumeIntegralInRange<int>(0, 3)));
  return test_support::hashed_file_name(X509_get_subject_name(named),
                                        input.ConsumeIntegralInRange<int>(0, 1));
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

void print_case(const std::vector<bool>& installer,
                const std::vector<bool>& eager) {
  for (std::size_t i = 0; i < installer.size(); ++i)
    std::fprintf(stderr, "chain %s: installer %d, OpenSSL %d\n",
                 test_support::fixed_chains()[i].name, int(installer[i]),
                 int(eager[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string root = scratch();
  std::error_code ignored;
  fs::remove_all(root + "/case", ignored);
  fs::create_directories(root + "/case/hashed");
  const std::string bundle_path = root + "/case/bundle.pem";
  const std::string dir_path = root + "/case/hashed";

  std::vector<std::string_view> known_bundles, known_dirs;
  service::TrustStoreSearch search;
  search.bundle_files = {};
  search.certificate_dirs = {};
  std::string eager_bundle;  // The file OpenSSL's own store is given.
  switch (input.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: break;  // No bundle: the directories alone.
    case 1:
      search.cert_file_variable = eager_bundle = bundle_path;
      break;
    case 2:  // Found by the search.
      known_bundles = {"/nonexistent/bundle.pem", bundle_path};
      search.bundle_files = known_bundles;
      eager_bundle = bundle_path;
      break;
    case 3:  // SSL_CERT_FILE names a directory.
      search.cert_file_variable = eager_bundle = dir_path;
      break;
    default:
      search.cert_file_variable = eager_bundle = root + "/case/missing.pem";
      break;
  }
  std::string eager_dirs;
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: break;
    case 1: search.cert_dir_variable = eager_dirs = dir_path; break;
    case 2:
      known_dirs = {"/nonexistent/certs", dir_path};
      search.certificate_dirs = known_dirs;
      eager_dirs = dir_path;
      break;
    default:
      search.cert_dir_variable = eager_dirs = "/nonexistent/certs:" + dir_path;
      break;
  }
  write_file(bundle_path, some_blocks(input, 8));
  const int files = input.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < files; ++i)
    write_file(dir_path + "/" + directory_file_name(input),
               some_blocks(input, 3));

  for (const test_support::StoreUse use :
       {test_support::StoreUse::shared, test_support::StoreUse::one_each}) {
    const std::vector<bool> installer =
        test_support::installer_verdicts(search, use);
    const std::vector<bool> eager =
        test_support::eager_verdicts(eager_bundle, eager_dirs, use);
    if (installer != eager) {
      print_case(installer, eager);
      __builtin_trap();
    }
  }
  return 0;
}
