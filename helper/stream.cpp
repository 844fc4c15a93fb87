#include "stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmo::node {

// An operation that completes at once inside Asio still resumes its coroutine through the
// event loop (one more epoll_wait): a read that finds bytes waiting returns them here instead,
// and one that finds none waits for the socket to be readable and reads again, the same number
// of calls as Asio's own try-then-wait. After a few such reads in a row one goes through the
// loop, so a stream that always has bytes still lets the loop serve the others.
awaitable<std::tuple<ErrorCode, std::size_t>> TcpStream::readSome(asio::mutable_buffer buf) {
  using R = std::tuple<ErrorCode, std::size_t>;
  if (buf.size() == 0) co_return R{ErrorCode{}, 0};
  while (readsInPlace_ < kReadsInPlace) {
    ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      ++readsInPlace_;
      co_return R{ErrorCode{}, static_cast<std::size_t>(n)};
    }
    if (n == 0) co_return R{asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return R{lastSystemError(), 0};
    // Nothing there: the next bytes raise a fresh readiness edge, so the wait cannot miss them.
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, nothrow);
    readsInPlace_ = 0;
    if (ec) co_return R{ec, 0};
  }
  readsInPlace_ = 0;
  auto [ec, n] = co_await socket_.async_read_some(buf, nothrow);
  co_return R{ec, n};
}

ErrorCode sendWithoutWaiting(int fd, asio::const_buffer& buf) {
  while (buf.size() > 0) {
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      buf += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return lastSystemError();
    break;
  }
  return {};
}

awaitable<ErrorCode> TcpStream::writeAll(asio::const_buffer buf) {
  // Handshake replies and most relayed chunks fit the socket's buffer whole.
  if (auto ec = sendWithoutWaiting(socket_.native_handle(), buf)) co_return ec;
  if (buf.size() == 0) co_return ErrorCode{};
  auto [ec, n] = co_await asio::async_write(socket_, buf, nothrow);
  (void)n;
  co_return ec;
}

void TcpStream::shutdownWrite() {
  ErrorCode ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void TcpStream::close() {
  ErrorCode ec;
  socket_.close(ec);
}

awaitable<std::tuple<ErrorCode, std::size_t>> PrefixedStream::readSome(asio::mutable_buffer buf) {
  if (offset_ < prefix_.size()) {
    std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
    std::memcpy(buf.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      offset_ = 0;
    }
    co_return std::tuple<ErrorCode, std::size_t>{ErrorCode{}, n};
  }
  co_return co_await inner_->readSome(buf);
}

std::string PrefixedStream::takeReadAhead() {
  std::string out = prefix_.substr(offset_) + inner_->takeReadAhead();
  prefix_.clear();
  offset_ = 0;
  return out;
}

awaitable<ErrorCode> readAtLeast(Stream& s, std::string& data, std::size_t n) {
  char buf[4096];
  while (data.size() < n) {
    auto [ec, got] = co_await s.readSome(asio::buffer(buf, std::min(sizeof buf, n - data.size())));
    if (ec) co_return ec;
    data.append(buf, got);
  }
  co_return ErrorCode{};
}

}  // namespace velmo::node
