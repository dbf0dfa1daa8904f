// The service's endpoints, formed from the build settings.
#pragma once

#include <string>
#include <string_view>

namespace service {

// https://<host>/APIV5/getinfo?key=<key>
std::string info_url(std::string_view host, std::string_view product_key);
// http://<host>/APIV5/elfGo/<key>/tallowickvrl?key=<key>
std::string download_url(std::string_view host, std::string_view product_key);
// The client's minisign signature, beside it:
// http://<host>/APIV5/elfGo/<key>/tallowickvrl.minisig?key=<key>
std::string signature_url(std::string_view host, std::string_view product_key);

}  // namespace service
