// Byte streams the relay moves data between: a TCP socket, or a protocol layered over another
// stream (TLS, shadowsocks). One reader and one writer may be active at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>

#include "asio_setup.h"

namespace velmo::node {

class Stream {
 public:
  virtual ~Stream() = default;
  // EOF is asio::error::eof.
  virtual awaitable<std::tuple<ErrorCode, std::size_t>> readSome(asio::mutable_buffer buf) = 0;
  virtual awaitable<ErrorCode> writeAll(asio::const_buffer buf) = 0;
  // Half-close where the protocol has one; otherwise nothing.
  virtual void shutdownWrite() = 0;
  // Ends the stream and fails every pending operation.
  virtual void close() = 0;
  // The TCP socket under this stream when nothing transforms the bytes on the way, so the relay
  // may move them inside the kernel; nullptr for TLS, shadowsocks and the like.
  virtual tcp::socket* plainSocket() { return nullptr; }
  // Bytes read ahead of the socket that a reader must see first; handed over once.
  virtual std::string takeReadAhead() { return {}; }
};
using StreamPtr = std::shared_ptr<Stream>;

// Sends what the socket takes now without waiting, advancing `buf` past it; an error only when
// the socket failed (a full socket is not one).
ErrorCode sendWithoutWaiting(int fd, asio::const_buffer& buf);

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
  tcp::socket& socket() { return socket_; }
  tcp::socket* plainSocket() override { return &socket_; }

  awaitable<std::tuple<ErrorCode, std::size_t>> readSome(asio::mutable_buffer buf) override;
  awaitable<ErrorCode> writeAll(asio::const_buffer buf) override;
  void shutdownWrite() override;
  void close() override;

 private:
  static constexpr int kReadsInPlace = 8;

  tcp::socket socket_;
  int readsInPlace_ = 0;  // reads in a row that returned without the event loop
};

// Hands out bytes that were read ahead (past a protocol head) before reading on.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(StreamPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  awaitable<std::tuple<ErrorCode, std::size_t>> readSome(asio::mutable_buffer buf) override;
  awaitable<ErrorCode> writeAll(asio::const_buffer buf) override { return inner_->writeAll(buf); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  void close() override { inner_->close(); }
  tcp::socket* plainSocket() override { return inner_->plainSocket(); }
  std::string takeReadAhead() override;

 private:
  StreamPtr inner_;
  std::string prefix_;
  std::size_t offset_ = 0;
};

// Reads until `data` holds at least `n` bytes (appending), or fails.
awaitable<ErrorCode> readAtLeast(Stream& s, std::string& data, std::size_t n);

}  // namespace velmo::node
