/*
 * Sends all output through print_text to standard output.
 */
#include "installer/console.h"

#include <unistd.h>

#include <string>

#include "base/unique_fd.h"

namespace installer {

void print_text(std::string_view text) {
  base::write_all(STDOUT_FILENO, text);
}

void print_empty_line() {
  print_text("\n");
}

void errorAlert(std::string_view text) {
  // Built whole first, so colour, text and reset go out in one call.
  std::string line = "\x1b[91m";
  line += text;
  line += "\x1b[0m\n";
  print_text(line);
}

}  // namespace installer
