// Splits a byte stream into lines of bounded length; an over-long line is dropped whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmo::node {

class LineReader {
 public:
  explicit LineReader(std::size_t maxLine) : maxLine_(maxLine) {}
  // Calls onLine for every complete line (without "\n" and a "\r" before it).
  void feed(std::string_view data, const std::function<void(std::string_view)>& onLine);
  // The unterminated tail at the end of input, if any.
  void finish(const std::function<void(std::string_view)>& onLine);

 private:
  std::size_t maxLine_;
  std::string pending_;
  bool discarding_ = false;
};

}  // namespace velmo::node
