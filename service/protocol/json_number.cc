#include "service/protocol/json_number.h"

#include <cstddef>

#include "base/ascii_text.h"

namespace service {
namespace {

// Reads the bytes of `text` from the front, one part of a number at a time.
class NumberReader {
 public:
  explicit NumberReader(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ == text_.size(); }

  // Takes `c` if it is next.
  bool take(char c) {
    if (at_end() || text_[at_] != c)
      return false;
    ++at_;
    return true;
  }

  // Takes the digits that are next; false when there are none.
  bool take_digits() {
    const std::size_t start = at_;
    while (!at_end() && base::is_ascii_digit(text_[at_])) ++at_;
    return at_ > start;
  }

  // A whole-number part: "0", or a digit 1-9 and any digits after it.
  bool take_whole_part() {
    if (take('0'))
      return true;
    return !at_end() && text_[at_] != '0' && take_digits();
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

bool is_json_number(std::string_view text) {
  NumberReader reader(text);
  reader.take('-');
  if (!reader.take_whole_part())
    return false;
  if (reader.take('.') && !reader.take_digits())
    return false;
  if (reader.take('e') || reader.take('E')) {
    if (!reader.take('+'))
      reader.take('-');
    if (!reader.take_digits())
      return false;
  }
  return reader.at_end();
}

}  // namespace service
