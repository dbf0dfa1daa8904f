// What a Markdown page of docs/ shows, read for the tests that run it: its
// fenced blocks with what follows each, and the printf notation the pages
// write outputs in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace doc_page {

struct FencedBlock {
  std::string language;  // the word after the opening ```, "" for none
  std::string text;      // the lines inside, each with its line end
  std::string heading;   // the last heading line before the block
  std::string after;     // the lines after it, up to the next block or heading
};

// The fenced blocks of the page at `path`, in order.
std::vector<FencedBlock> fenced_blocks(const std::string& path);

// The lines of the page at `path`, without their line ends.
std::vector<std::string> lines(const std::string& path);

// The bytes that text in printf '%b' notation stands for: \n a line end,
// \e the escape character, \\ a backslash; every other byte as it stands.
std::string printf_bytes(std::string_view notation);

}  // namespace doc_page
