/*
 * Settles which bundle file and certificate directories to trust, using only stat, so no
 * certificate is read here. The overload without arguments fills a search from the environment and
 * hands it to the other, which decides each half separately; certificate_dir_list takes the joined
 * directories apart again.
 */
#include "service/http/trust_store.h"

#include <sys/stat.h>

#include "service/http/environment.h"

namespace service {
namespace {

// stat follows symbolic links, so a link to a regular file counts; a failed stat counts as no
// file.
bool is_file(std::string_view path) {
  struct stat status {};
  return stat(std::string(path).c_str(), &status) == 0 &&
         S_ISREG(status.st_mode);
}

bool is_directory(std::string_view path) {
  struct stat status {};
  return stat(std::string(path).c_str(), &status) == 0 &&
         S_ISDIR(status.st_mode);
}

std::string first_file(std::span<const std::string_view> candidates) {
  for (std::string_view path : candidates) {
    if (is_file(path))
      return std::string(path);
  }
  return {};
}

std::string present_directories(std::span<const std::string_view> candidates) {
  std::string joined;
  for (std::string_view path : candidates) {
    if (!is_directory(path))
      continue;
    if (!joined.empty())
      joined += ':';
    joined += path;
  }
  return joined;
}

}  // namespace

TrustStore find_trust_store(const TrustStoreSearch& search) {
  TrustStore store;
  store.bundle_file = !search.cert_file_variable.empty()
                          ? search.cert_file_variable
                          : first_file(search.bundle_files);
  // No bundle at all counts as usable, so false always means a named path that failed the check.
  store.bundle_usable = store.bundle_file.empty() || is_file(store.bundle_file);
  store.certificate_dirs = !search.cert_dir_variable.empty()
                               ? search.cert_dir_variable
                               : present_directories(search.certificate_dirs);
  return store;
}

TrustStore find_trust_store() {
  TrustStoreSearch search;
  search.cert_file_variable = first_set_variable({"SSL_CERT_FILE"});
  search.cert_dir_variable = first_set_variable({"SSL_CERT_DIR"});
  return find_trust_store(search);
}

std::vector<std::string> certificate_dir_list(const TrustStore& where) {
  std::vector<std::string> found;
  std::string_view dirs = where.certificate_dirs;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    // Without a colon, substr(0, npos) takes the whole rest; "/a::/b" gives "/a" and "/b".
    if (std::string_view dir = dirs.substr(0, colon); !dir.empty())
      found.emplace_back(dir);
    // npos + 1 wraps to 0, so without this case the last entry would repeat forever.
    dirs = colon == std::string_view::npos ? std::string_view()
                                           : dirs.substr(colon + 1);
  }
  return found;
}

}  // namespace service
