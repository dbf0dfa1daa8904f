// What the local service logged (one JSON object a line, see
// local_service.py), read from the point where a ServiceLog was made, for
// tests that run inside the same sandbox as the service.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class ServiceLog {
 public:
  explicit ServiceLog(std::string path)
      : path_(std::move(path)), start_(std::filesystem::file_size(path_)) {}

  // The events of one kind ("request", "connection", "proxy", ...) since
  // this object was made.
  std::vector<nlohmann::json> events(const std::string& kind) const {
    std::ifstream in(path_);
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<nlohmann::json> found;
    for (std::string line; std::getline(in, line);) {
      nlohmann::json event = nlohmann::json::parse(line);
      if (event["event"] == kind)
        found.push_back(std::move(event));
    }
    return found;
  }

  int requests_for(const std::string& target) const {
    const std::vector<nlohmann::json> requests = events("request");
    return static_cast<int>(std::count_if(
        requests.begin(), requests.end(),
        [&](const nlohmann::json& e) { return e["target"] == target; }));
  }

  // The connection that carried each request for `target`, in order.
  std::vector<int> connections_for(const std::string& target) const {
    std::vector<int> found;
    for (const nlohmann::json& request : events("request")) {
      if (request["target"] == target)
        found.push_back(request["conn"].get<int>());
    }
    return found;
  }

 private:
  std::string path_;
  std::uintmax_t start_;
};

}  // namespace test_support
