#include "shadowsocks_stream.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace velmo::node {

namespace {
ErrorCode protocolError() { return std::make_error_code(std::errc::protocol_error); }
}  // namespace

ShadowsocksStream::ShadowsocksStream(StreamPtr lower, SsMethod method, std::vector<std::uint8_t> masterKey,
                                     std::string opening)
    : lower_(std::move(lower)),
      method_(method),
      master_(std::move(masterKey)),
      opening_(std::move(opening)),
      out_(new std::uint8_t[kOutCapacity]),
      in_(new std::uint8_t[kInCapacity]) {}

void ShadowsocksStream::close() {
  if (gate_) gate_->cancel();
  lower_->close();
}

bool ShadowsocksStream::prepareEncryptor() {
  if (encReady_) return true;
  std::size_t saltSize = ssSaltSize(method_);
  std::uint8_t subkey[32];
  encReady_ = ssFreshSalt(salt_, saltSize) && ssSubkey(master_, salt_, saltSize, subkey) &&
              enc_.init(method_, subkey, true);
  // The cipher keeps its own schedule; the raw session key need not outlive this call.
  OPENSSL_cleanse(subkey, sizeof subkey);
  return encReady_;
}

awaitable<ErrorCode> ShadowsocksStream::sendOpeningAlone() {
  // A writer whose first bytes were read already is queued to run: let it take the opening bytes,
  // so a client that spoke first costs no timer.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (opening_.empty()) co_return ErrorCode{};
  // While the client's first bytes are on their way: the write that takes them then only seals.
  prepareEncryptor();
  if (!gate_) gate_.emplace(co_await asio::this_coro::executor);
  gate_->expires_after(kOpeningWait);
  co_await gate_->async_wait(nothrow);  // a writer taking the opening bytes cuts this short
  if (opening_.empty()) co_return ErrorCode{};
  openingAlone_ = true;
  ErrorCode ec = co_await writeAll(asio::const_buffer());
  openingAlone_ = false;
  gate_->cancel();
  co_return ec;
}

awaitable<ErrorCode> ShadowsocksStream::fill(std::size_t n) {
  while (inEnd_ - inBegin_ < n) {
    if (kInCapacity - inBegin_ < n) {
      std::memmove(in_.get(), in_.get() + inBegin_, inEnd_ - inBegin_);
      inEnd_ -= inBegin_;
      inBegin_ = 0;
    }
    auto [ec, got] = co_await lower_->readSome(asio::buffer(in_.get() + inEnd_, kInCapacity - inEnd_));
    if (ec) {
      // EOF in the middle of a chunk is a truncated stream, not a clean end: bytes of it are
      // here, or its length was read and its payload never came.
      if (ec == asio::error::eof && (inEnd_ != inBegin_ || payloadLen_ != 0)) co_return protocolError();
      co_return ec;
    }
    inEnd_ += got;
  }
  co_return ErrorCode{};
}

awaitable<std::tuple<ErrorCode, std::size_t>> ShadowsocksStream::readSome(asio::mutable_buffer buf) {
  using R = std::tuple<ErrorCode, std::size_t>;
  if (buf.size() == 0) co_return R{ErrorCode{}, 0};
  // The server answers nothing before it knows the target.
  if (!opening_.empty() && !openingAlone_) {
    if (auto ec = co_await sendOpeningAlone()) co_return R{ec, 0};
  }
  auto* dst = static_cast<std::uint8_t*>(buf.data());
  for (;;) {
    if (broken_) co_return R{protocolError(), 0};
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
      bool keyed = ssSubkey(master_, in_.get() + inBegin_, saltSize, subkey) && dec_.init(method_, subkey, false);
      OPENSSL_cleanse(subkey, sizeof subkey);
      if (!keyed) co_return R{protocolError(), 0};
      inBegin_ += saltSize;
      saltRead_ = true;
    }
    if (payloadLen_ == 0) {
      if (auto ec = co_await fill(2 + kSsTagSize)) co_return R{ec, 0};
      if (!openLength()) co_return R{protocolError(), 0};
    }
    if (auto ec = co_await fill(payloadLen_ + kSsTagSize)) co_return R{ec, 0};
    std::size_t n = payloadLen_;
    std::uint8_t* src = in_.get() + inBegin_;
    inBegin_ += n + kSsTagSize;
    payloadLen_ = 0;
    if (buf.size() >= n) {
      if (!dec_.open(src, n, dst)) co_return R{protocolError(), 0};
      co_return R{ErrorCode{}, n + openWaiting(dst + n, buf.size() - n)};
    }
    if (!dec_.open(src, n, src)) co_return R{protocolError(), 0};
    plainBegin_ = static_cast<std::size_t>(src - in_.get());
    plainEnd_ = plainBegin_ + n;
  }
}

bool ShadowsocksStream::openLength() {
  std::uint8_t len[2];
  if (!dec_.open(in_.get() + inBegin_, 2, len)) return false;
  payloadLen_ = ((len[0] << 8) | len[1]) & kSsMaxPayload;
  inBegin_ += 2 + kSsTagSize;
  return payloadLen_ != 0;
}

std::size_t ShadowsocksStream::openWaiting(std::uint8_t* dst, std::size_t room) {
  std::size_t placed = 0;
  for (;;) {
    if (payloadLen_ == 0) {
      if (inEnd_ - inBegin_ < 2 + kSsTagSize) break;
      if (!openLength()) {
        broken_ = true;
        break;
      }
    }
    if (payloadLen_ > room - placed || inEnd_ - inBegin_ < payloadLen_ + kSsTagSize) break;
    if (!dec_.open(in_.get() + inBegin_, payloadLen_, dst + placed)) {
      broken_ = true;
      break;
    }
    inBegin_ += payloadLen_ + kSsTagSize;
    placed += payloadLen_;
    payloadLen_ = 0;
  }
  return placed;
}

awaitable<ErrorCode> ShadowsocksStream::seal(const std::uint8_t* src, std::size_t left, std::size_t& pos) {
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
  co_return ErrorCode{};
}

awaitable<ErrorCode> ShadowsocksStream::writeAll(asio::const_buffer buf) {
  // The reader is sending the opening bytes through out_; wait until it is done.
  while (openingAlone_ && buf.size() > 0) {
    gate_->expires_at(Clock::time_point::max());
    co_await gate_->async_wait(nothrow);
  }
  std::size_t pos = 0;
  if (!saltSent_) {
    if (!prepareEncryptor()) co_return protocolError();
    pos = ssSaltSize(method_);
    std::memcpy(out_.get(), salt_, pos);
    saltSent_ = true;
  }
  if (!opening_.empty()) {
    // The address and the start of the payload share one chunk: one seal fewer here, and the
    // server opens the target with data in hand.
    std::string first = std::move(opening_);
    opening_.clear();
    if (gate_ && !openingAlone_) gate_->cancel();
    std::size_t take = std::min(buf.size(), kSsMaxPayload - std::min(kSsMaxPayload, first.size()));
    first.append(static_cast<const char*>(buf.data()), take);
    buf += take;
    if (auto ec = co_await seal(reinterpret_cast<const std::uint8_t*>(first.data()), first.size(), pos)) co_return ec;
  }
  if (auto ec = co_await seal(static_cast<const std::uint8_t*>(buf.data()), buf.size(), pos)) co_return ec;
  if (pos > 0) co_return co_await lower_->writeAll(asio::buffer(out_.get(), pos));
  co_return ErrorCode{};
}

}  // namespace velmo::node
