#include "service/endpoints.h"

namespace service {

std::string info_url(std::string_view host, std::string_view product_key) {
  std::string url = "https://";
  url += host;
  url += "/APIV5/getinfo?key=";
  url += product_key;
  return url;
}

std::string download_url(std::string_view host, std::string_view product_key) {
  std::string url = "http://";
  url += host;
  url += "/APIV5/elfGo/";
  url += product_key;
  url += "/tallowickvrl?key=";
  url += product_key;
  return url;
}

}  // namespace service
