// A stream that forwards to another but hides its socket, as TLS or shadowsocks would, and counts
// the writes that pass through it.
#pragma once

#include <utility>

#include "stream.h"

namespace velmo::node {

class OpaqueStream final : public Stream {
 public:
  explicit OpaqueStream(StreamPtr inner) : inner_(std::move(inner)) {}
  awaitable<std::tuple<ErrorCode, std::size_t>> readSome(asio::mutable_buffer b) override { return inner_->readSome(b); }
  awaitable<ErrorCode> writeAll(asio::const_buffer b) override {
    ++writes;
    return inner_->writeAll(b);
  }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  void close() override { inner_->close(); }

  int writes = 0;

 private:
  StreamPtr inner_;
};

}  // namespace velmo::node
