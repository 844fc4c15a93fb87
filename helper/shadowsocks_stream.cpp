#include "shadowsocks_stream.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace velmo::node {

namespace {
ErrorCode protocolError() { return std::make_error_code(std::errc::protocol_error); }
}  // namespace

ShadowsocksStream::ShadowsocksStream(StreamPtr lower, SsMethod method, std::vector<std::uint8_t> masterKey)
    : lower_(std::move(lower)),
      method_(method),
      master_(std::move(masterKey)),
      out_(new std::uint8_t[kOutCapacity]),
      in_(new std::uint8_t[kInCapacity]) {}

awaitable<ErrorCode> ShadowsocksStream::fill(std::size_t n) {
  while (inEnd_ - inBegin_ < n) {
    if (kInCapacity - inBegin_ < n) {
      std::memmove(in_.get(), in_.get() + inBegin_, inEnd_ - inBegin_);
      inEnd_ -= inBegin_;
      inBegin_ = 0;
    }
    auto [ec, got] = co_await lower_->readSome(asio::buffer(in_.get() + inEnd_, kInCapacity - inEnd_));
    if (ec) {
      // EOF in the middle of a chunk is a truncated stream, not a clean end.
      if (ec == asio::error::eof && inEnd_ != inBegin_) co_return protocolError();
      co_return ec;
    }
    inEnd_ += got;
  }
  co_return ErrorCode{};
}

awaitable<std::tuple<ErrorCode, std::size_t>> ShadowsocksStream::readSome(asio::mutable_buffer buf) {
  using R = std::tuple<ErrorCode, std::size_t>;
  if (buf.size() == 0) co_return R{ErrorCode{}, 0};
  auto* dst = static_cast<std::uint8_t*>(buf.data());
  for (;;) {
    if (plainBegin_ < plainEnd_) {
      std::size_t n = std::min(buf.size(), plainEnd_ - plainBegin_);
      std::memcpy(dst, in_.get() + plainBegin_, n);
      plainBegin_ += n;
      co_return R{ErrorCode{}, n};
    }
    if (!saltRead_) {
      std::size_t saltSize = ssSaltSize(method_);
      if (auto ec = co_await fill(saltSize)) co_return R{ec, 0};
      std::uint8_t subkey[32];
      if (!ssSubkey(master_, in_.get() + inBegin_, saltSize, subkey) || !dec_.init(method_, subkey, false))
        co_return R{protocolError(), 0};
      inBegin_ += saltSize;
      saltRead_ = true;
    }
    if (payloadLen_ == 0) {
      if (auto ec = co_await fill(2 + kSsTagSize)) co_return R{ec, 0};
      std::uint8_t len[2];
      if (!dec_.open(in_.get() + inBegin_, 2, len)) co_return R{protocolError(), 0};
      payloadLen_ = ((len[0] << 8) | len[1]) & kSsMaxPayload;
      inBegin_ += 2 + kSsTagSize;
      if (payloadLen_ == 0) co_return R{protocolError(), 0};
    }
    if (auto ec = co_await fill(payloadLen_ + kSsTagSize)) co_return R{ec, 0};
    std::size_t n = payloadLen_;
    std::uint8_t* src = in_.get() + inBegin_;
    inBegin_ += n + kSsTagSize;
    payloadLen_ = 0;
    if (buf.size() >= n) {
      if (!dec_.open(src, n, dst)) co_return R{protocolError(), 0};
      co_return R{ErrorCode{}, n};
    }
    if (!dec_.open(src, n, src)) co_return R{protocolError(), 0};
    plainBegin_ = static_cast<std::size_t>(src - in_.get());
    plainEnd_ = plainBegin_ + n;
  }
}

awaitable<ErrorCode> ShadowsocksStream::writeAll(asio::const_buffer buf) {
  const auto* src = static_cast<const std::uint8_t*>(buf.data());
  std::size_t left = buf.size();
  std::size_t pos = 0;
  if (!saltSent_) {
    std::size_t saltSize = ssSaltSize(method_);
    std::uint8_t subkey[32];
    if (RAND_bytes(out_.get(), static_cast<int>(saltSize)) != 1 || !ssSubkey(master_, out_.get(), saltSize, subkey) ||
        !enc_.init(method_, subkey, true))
      co_return protocolError();
    pos = saltSize;
    saltSent_ = true;
  }
  while (left > 0) {
    std::size_t n = std::min(left, kSsMaxPayload);
    if (pos + n + kChunkOverhead > kOutCapacity) {
      if (auto ec = co_await lower_->writeAll(asio::buffer(out_.get(), pos))) co_return ec;
      pos = 0;
    }
    std::uint8_t len[2] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xff)};
    std::uint8_t* chunk = out_.get() + pos;
    if (!enc_.seal(len, 2, chunk) || !enc_.seal(src, n, chunk + 2 + kSsTagSize)) co_return protocolError();
    pos += n + kChunkOverhead;
    src += n;
    left -= n;
  }
  if (pos > 0) co_return co_await lower_->writeAll(asio::buffer(out_.get(), pos));
  co_return ErrorCode{};
}

}  // namespace velmo::node
