// Times decode_api_res on info bodies of a few shapes, each about SIZE MiB;
// used by bench/decode. Prints one line a shape: the fastest of RUNS decodes
// and whether the body decoded.
//
// Usage: decode_timer [SIZE_MIB] [RUNS] [SHAPE]   (SHAPE: only that one)
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/protocol/info_record.h"

namespace {

struct Shape {
  const char* name;
  std::string element;  // Repeated, comma-separated, in a skipped array.
};

// {"Extra":[E,E,...,E],"Reseller_cmd":"acme"} of about `size` bytes.
std::string body_of(const Shape& shape, std::size_t size) {
  std::string body = R"({"Extra":[)";
  body.reserve(size + 64);
  while (body.size() < size) {
    body += shape.element;
    body += ',';
  }
  body.back() = ']';
  body += R"(,"Reseller_cmd":"acme"})";
  return body;
}

double fastest_seconds(const std::string& body, int runs, bool& decoded) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    service::ApiRes record;
    const auto start = std::chrono::steady_clock::now();
    decoded = service::decode_api_res(body, record);
    const std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::now() - start;
    best = i == 0 ? elapsed.count() : std::min(best, elapsed.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mib =
      argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  if (size_mib == 0 || runs <= 0)
    return 2;

  const std::vector<Shape> shapes = {
      {"numbers", "-12345.678e-9"},
      {"integers", "1234567"},
      {"strings", R"("some text \u00e9\n")"},
      {"objects", R"({"Msg":"x","n":12,"b":true,"z":null})"},
      {"one string", '"' + std::string(size_mib << 20, 'a') + '"'},
      {"huge numbers", "1e400"},
  };
  std::printf("%-14s %10s %9s %10s  %s\n", "shape", "bytes", "ms", "MiB/s",
              "decoded");
  for (const Shape& shape : shapes) {
    if (!only.empty() && only != shape.name)
      continue;
    const std::string body = body_of(shape, size_mib << 20);
    bool decoded = false;
    const double seconds = fastest_seconds(body, runs, decoded);
    std::printf("%-14s %10zu %9.1f %10.1f  %s\n", shape.name, body.size(),
                seconds * 1e3, body.size() / 1048576.0 / seconds,
                decoded ? "yes" : "no");
  }
  return 0;
}
