// A JSON text read with its numbers as 0, for a parser that must check a
// number's syntax but need not convert its value.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "service/protocol/json_number.h"

namespace service {

// The bytes of `text`, except that every number outside its strings reads as
// the single byte '0'. Nothing is copied: the iterator works through the
// text as it is read.
//
// A number is a maximal run of number bytes ([0-9+-.eE]) outside strings
// that is exactly one JSON number (so it starts with '-' or a digit). Any
// other run reads as it is. Strings are told by their quotes and backslash
// escapes alone; what else a string may hold is for the parser to check.
//
// A JSON parser therefore reads the same tokens from the view as from the
// text, each number being 0, and fails on the view wherever it fails on the
// text, except where the text fails only because a number's value does not
// fit the parser's types.
class ZeroedNumbers {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    iterator() = default;
    iterator(const char* at, const char* end)
        : at_(at), end_(end), checkpoint_(at) {
      arrive();
    }

    char operator*() const { return *at_; }

    iterator& operator++() {
      ++at_;
      if (at_ == checkpoint_)
        arrive();
      return *this;
    }

    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }

    // `resume_at_` tells the zero byte from a text that might end right
    // before it in memory.
    bool operator==(const iterator& other) const {
      return at_ == other.at_ && resume_at_ == other.resume_at_;
    }

   private:
    // At `checkpoint_`, which is outside every string and run already looked
    // at: decides how far the bytes from here read as they are. A quote
    // starts a string and a number byte a run; anything else is one byte.
    void arrive() {
      if (resume_at_ != nullptr)
        leave_zero();
      if (at_ == end_)
        return;
      if (*at_ == '"')
        look_at_string();
      else if (is_number_byte(*at_))
        look_at_run();
      else
        checkpoint_ = at_ + 1;
    }

    void look_at_string();
    void look_at_run();
    void leave_zero();

    // While a number reads as 0, `at_` points at this byte instead of the
    // text, and `resume_at_` at the text after the number.
    static constexpr char zero = '0';

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    const char* checkpoint_ = nullptr;  // Where `arrive` runs next.
    const char* resume_at_ = nullptr;
  };

  explicit ZeroedNumbers(std::string_view text) : text_(text) {}

  iterator begin() const { return {text_.data(), text_.data() + text_.size()}; }
  iterator end() const {
    return {text_.data() + text_.size(), text_.data() + text_.size()};
  }

 private:
  std::string_view text_;
};

}  // namespace service
