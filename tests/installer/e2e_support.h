// Scenario building blocks shared by the end-to-end tests of the installer.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "service/endpoints.h"

namespace e2e {

using Json = nlohmann::json;

inline std::string info_target() {
  return "/APIV5/getinfo?key=" + std::string(build_settings::product_key);
}

inline std::string download_target() {
  std::string key(build_settings::product_key);
  return "/APIV5/elfGo/" + key + "/tallowickvrl?key=" + key;
}

inline Json answer(int status, const std::string& body) {
  return Json{{"status", status}, {"body", body}};
}

inline Json info_route(Json answers) {
  return Json{{"target", info_target()}, {"port", 443}, {"answers", answers}};
}

inline Json scenario(Json routes) { return Json{{"routes", routes}}; }

inline Json info_scenario(Json answers) {
  return scenario(Json::array({info_route(std::move(answers))}));
}

inline std::string red(const std::string& text) {
  return "\x1b[91m" + text + "\x1b[0m\n";
}

}  // namespace e2e
