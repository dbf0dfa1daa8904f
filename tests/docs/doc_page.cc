/*
 * Splits a page into lines and sorts them in one pass into blocks, the text after each and the
 * current heading; separately, turns escapes into bytes.
 */
#include "tests/docs/doc_page.h"

#include <fstream>

namespace doc_page {

std::vector<std::string> lines(const std::string& path) {
  // A file that cannot be opened gives no lines and no error, so fenced_blocks then returns no
  // blocks.
  std::ifstream in(path);
  std::vector<std::string> result;
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::vector<FencedBlock> fenced_blocks(const std::string& path) {
  std::vector<FencedBlock> blocks;
  std::string heading;
  bool inside = false;
  for (const std::string& line : lines(path)) {
    const bool fence = line.rfind("```", 0) == 0;
    // Tested first, so that a # line inside a block stays text and does not become the heading.
    if (inside) {
      if (fence)
        inside = false;
      else
        blocks.back().text += line + "\n";
    } else if (fence) {
      blocks.push_back({line.substr(3), "", heading, ""});
      inside = true;
    } else if (line.rfind('#', 0) == 0) {
      heading = line;
    } else if (!blocks.empty() && blocks.back().heading == heading) {
      blocks.back().after += line + "\n";
    }
  }
  return blocks;
}

std::string printf_bytes(std::string_view notation) {
  std::string bytes;
  for (std::size_t i = 0; i < notation.size(); ++i) {
    if (notation[i] != '\\' || i + 1 == notation.size()) {
      bytes += notation[i];
      continue;
    }
    // The increment consumes the escaped character too: \\n gives a backslash and an n, not a line
    // end.
    switch (notation[++i]) {
      case 'n':
        bytes += '\n';
        break;
      case 'e':
        bytes += '\x1b';
        break;
      case '\\':
        bytes += '\\';
        break;
      default:
        bytes += '\\';
        bytes += notation[i];
    }
  }
  return bytes;
}

}  // namespace doc_page
