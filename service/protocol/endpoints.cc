#include "service/protocol/endpoints.h"

#include "base/fixed_names.h"

namespace service {

std::string info_url(std::string_view host, std::string_view product_key) {
  std::string url = "https://";
  url += host;
  url += "/APIV5/getinfo?key=";
  url += product_key;
  return url;
}

namespace {

inline constexpr std::string_view signature_suffix = ".minisig";

// http://<host>/APIV5/elfGo/<key>/<file>?key=<key>
std::string elf_go_url(std::string_view host, std::string_view product_key,
                       std::string_view file) {
  std::string url = "http://";
  url += host;
  url += "/APIV5/elfGo/";
  url += product_key;
  url += "/";
  url += file;
  url += "?key=";
  url += product_key;
  return url;
}

}  // namespace

std::string download_url(std::string_view host, std::string_view product_key) {
  return elf_go_url(host, product_key, base::client_name);
}

std::string signature_url(std::string_view host, std::string_view product_key) {
  return elf_go_url(host, product_key,
                    base::Joined<base::client_name, signature_suffix>::value);
}

}  // namespace service
