// A shadowsocks AEAD TCP stream over another stream: salt, then chunks of
// [sealed 2-byte length][sealed payload] in each direction.
// The opening bytes (the target address) wait to leave with the client's first payload, in one
// chunk and one segment with the salt, so the server learns the target and the data together;
// when the client sends nothing for a moment (a server that speaks first), they leave alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shadowsocks_crypto.h"
#include "stream.h"

namespace velmo::node {

class ShadowsocksStream final : public Stream {
 public:
  ShadowsocksStream(StreamPtr lower, SsMethod method, std::vector<std::uint8_t> masterKey, std::string opening = {});

  awaitable<std::tuple<ErrorCode, std::size_t>> readSome(asio::mutable_buffer buf) override;
  awaitable<ErrorCode> writeAll(asio::const_buffer buf) override;
  void shutdownWrite() override { lower_->shutdownWrite(); }
  void close() override;

  // How long a reader waits for the first payload before the opening bytes leave alone.
  static constexpr auto kOpeningWait = std::chrono::milliseconds(50);

 private:
  static constexpr std::size_t kChunkOverhead = 2 + kSsTagSize + kSsTagSize;
  static constexpr std::size_t kInCapacity = 64 * 1024;
  static constexpr std::size_t kOutCapacity = 4 * (kSsMaxPayload + kChunkOverhead) + 32;

  // Makes at least n unread bytes available in in_.
  awaitable<ErrorCode> fill(std::size_t n);
  // Opens the sealed length at the start of in_'s unread bytes (all there) into payloadLen_;
  // false when it fails its check or is zero.
  bool openLength();
  // Opens the chunks already here whole after the one just read into `dst`, as far as they fit
  // in `room` (a relay then writes them to its client at once): the bytes placed. A chunk that
  // fails its check ends the batch and fails the next read.
  std::size_t openWaiting(std::uint8_t* dst, std::size_t room);
  // Seals `len` bytes as chunks after out_[0, pos), writing out full buffers on the way.
  awaitable<ErrorCode> seal(const std::uint8_t* src, std::size_t len, std::size_t& pos);
  awaitable<ErrorCode> sendOpeningAlone();
  // Draws the salt and keys the encryptor, once; false when that fails.
  bool prepareEncryptor();

  StreamPtr lower_;
  SsMethod method_;
  std::vector<std::uint8_t> master_;

  AeadCipher enc_;
  bool encReady_ = false;
  std::uint8_t salt_[32] = {};
  bool saltSent_ = false;
  std::string opening_;
  bool openingAlone_ = false;              // a reader is sending the opening bytes by themselves
  std::optional<asio::steady_timer> gate_;  // the reader's wait, then writers' wait while it sends
  std::unique_ptr<std::uint8_t[]> out_;

  AeadCipher dec_;
  bool saltRead_ = false;
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  std::size_t payloadLen_ = 0;  // length of the chunk whose payload comes next, 0: a length comes
  bool broken_ = false;         // a chunk already received failed its check
  std::size_t plainBegin_ = 0;  // decrypted bytes still to hand out, inside in_
  std::size_t plainEnd_ = 0;
};

}  // namespace velmo::node
