// Everything the installer itself prints. Output goes straight to standard
// output with no buffering of the installer's own, so that it keeps its place
// among what child processes write to the same stream later.
#pragma once

#include <string_view>

namespace installer {

void print_text(std::string_view text);
// A single line end.
void print_empty_line();
// One red line: ESC "[91m", the text as it stands, ESC "[0m", a line end.
void errorAlert(std::string_view text);

}  // namespace installer
