#include "chunked_scanner.h"

#include <algorithm>

namespace velmo::node {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::size_t ChunkedScanner::feed(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && state_ != State::Done && state_ != State::Failed) {
    if (state_ == State::Data) {
      std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - i));
      i += take;
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::DataCR;
      continue;
    }
    char c = data[i++];
    if (++lineLength_ > kMaxLine) {
      state_ = State::Failed;
      break;
    }
    switch (state_) {
      case State::Size: {
        int v = hexValue(c);
        if (v >= 0) {
          if (++digits_ > 15) state_ = State::Failed;
          else remaining_ = remaining_ * 16 + static_cast<unsigned>(v);
        } else if (digits_ == 0) {
          state_ = State::Failed;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Extension;
        } else if (c == '\r') {
          state_ = State::SizeLF;
        } else if (c == '\n') {
          goto sizeDone;
        } else {
          state_ = State::Failed;
        }
        break;
      }
      case State::Extension:
        if (c == '\r') state_ = State::SizeLF;
        else if (c == '\n') goto sizeDone;
        break;
      case State::SizeLF:
        if (c != '\n') {
          state_ = State::Failed;
          break;
        }
      sizeDone:
        lineLength_ = 0;
        digits_ = 0;
        state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
        break;
      case State::DataCR:
        if (c == '\r') state_ = State::DataLF;
        else if (c == '\n') {
          state_ = State::Size;
          lineLength_ = 0;
        } else state_ = State::Failed;
        break;
      case State::DataLF:
        if (c != '\n') state_ = State::Failed;
        else {
          state_ = State::Size;
          lineLength_ = 0;
        }
        break;
      case State::TrailerStart:
        if (c == '\r') state_ = State::FinalLF;
        else if (c == '\n') state_ = State::Done;
        else state_ = State::Trailer;
        break;
      case State::Trailer:
        if (c == '\r') state_ = State::TrailerLF;
        else if (c == '\n') {
          state_ = State::TrailerStart;
          lineLength_ = 0;
        }
        break;
      case State::TrailerLF:
        if (c != '\n') state_ = State::Failed;
        else {
          state_ = State::TrailerStart;
          lineLength_ = 0;
        }
        break;
      case State::FinalLF:
        state_ = c == '\n' ? State::Done : State::Failed;
        break;
      default:
        break;
    }
  }
  return i;
}

}  // namespace velmo::node
