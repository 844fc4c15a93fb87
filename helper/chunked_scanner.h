// Finds where a chunked body ends while the bytes themselves pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmo::node {

class ChunkedScanner {
 public:
  // Consumes bytes of the body and returns how many belong to it; fewer than given only once the
  // body is complete (the rest belongs to the next message) or when it is malformed.
  std::size_t feed(std::string_view data);
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }

 private:
  enum class State { Size, Extension, SizeLF, Data, DataCR, DataLF, TrailerStart, Trailer, TrailerLF, FinalLF, Done, Failed };
  static constexpr std::size_t kMaxLine = 4096;

  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  std::size_t digits_ = 0;
  std::size_t lineLength_ = 0;
};

}  // namespace velmo::node
