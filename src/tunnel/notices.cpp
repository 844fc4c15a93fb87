#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <unistd.h>

#include "common/log.h"
#include "common/process.h"
#include "store/store.h"
#include "tunnel/tasks.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

constexpr size_t kInitialBuffer = 64 * 1024;
constexpr size_t kMaxLine = 8 * 1024 * 1024;

struct NoticeData {
  long long count = 0;
  long long sent = 0;
  long long received = 0;
  long long port = 0;
  std::vector<std::string> regions;
  std::string message;
};

// The members a notice type reads. One that is missing or of another type stays zero or empty
// and the others still apply, so one odd member never costs a whole notice; "data" that is not
// an object reads as all zero.
NoticeData decodeData(const std::string& type, const Json& data) {
  NoticeData d;
  if (!data.is_object()) return d;
  auto integer = [&](const char* key, long long& out) { out = jsonInt(data, key).value_or(0); };
  if (type == "Tunnels") {
    integer("count", d.count);
  } else if (type == "BytesTransferred") {
    integer("sent", d.sent);
    integer("received", d.received);
  } else if (type == "ListeningHttpProxyPort" || type == "ListeningSocksProxyPort") {
    integer("port", d.port);
  } else if (type == "Error") {
    d.message = jsonString(data, "message").value_or("");
  } else if (type == "AvailableEgressRegions") {
    auto list = data.find("regions");
    if (list != data.end() && list->is_array()) {
      for (const Json& r : *list) {
        if (r.is_string()) d.regions.push_back(r.get<std::string>());
      }
    }
  }
  return d;
}

}  // namespace

bool isRegionCode(std::string_view text) {
  return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

void Tunnel::readNotices(std::shared_ptr<Process> process, int fd) {
  if (fd < 0) return;
  std::string buf;
  buf.reserve(kInitialBuffer);
  // After a line longer than kMaxLine the rest of that line is dropped as it arrives, so the
  // helper never blocks on a full pipe; reading resumes with the next line.
  bool skipping = false;
  bool heard = false;
  char chunk[kInitialBuffer];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t pos = 0;
    while (pos < static_cast<size_t>(n)) {
      const char* start = chunk + pos;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(n) - pos));
      size_t len = nl ? static_cast<size_t>(nl - start) : static_cast<size_t>(n) - pos;
      if (!skipping) buf.append(start, len);
      pos += len;
      if (!skipping && buf.size() > kMaxLine) {
        skipping = true;
        buf.clear();
        buf.shrink_to_fit();
        buf.reserve(kInitialBuffer);
      }
      if (!nl) break;
      ++pos;  // the line feed
      if (skipping) {
        skipping = false;
        continue;
      }
      std::string line;
      line.swap(buf);
      buf.reserve(kInitialBuffer);
      // Marks for bench/app's split of the connect time: start, first notice, on.
      if (!heard) logLine("tunnel: first notice");
      heard = true;
      handleLine(process, std::move(line));
    }
  }
  ::close(fd);
  // A helper's last line may end with the stream instead of a line feed; it still counts.
  if (!skipping && !buf.empty()) handleLine(process, std::move(buf));
}

void Tunnel::handleLine(const std::shared_ptr<Process>& process, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto notice = parseJson(line);
  if (!notice || !notice->is_object()) return;
  std::string type = jsonString(*notice, "noticeType").value_or("");
  if (type.empty()) return;
  auto data = notice->find("data");
  handleNotice(process, type, data == notice->end() ? Json() : *data);
}

void Tunnel::handleNotice(const std::shared_ptr<Process>& process, const std::string& type,
                          const Json& data) {
  const NoticeData d = decodeData(type, data);
  std::unique_lock lock(mu_);
  if (process != cmd_) return;

  if (type == "Error") {
    if (!d.message.empty()) lastError_ = d.message;
  } else if (type == "Tunnels") {
    if (d.count > 0 && state_ == "connecting") {
      state_ = "on";
      connectedAt_ = Clock::now();
      logLine("tunnel: on");
      bool wantProxy = store_->Get().SystemProxy;
      int http = httpPort_;
      int socks = socksPort_;
      lock.unlock();
      if (wantProxy) applyProxy(http, socks);
      emit();
      scheduleGoogleCheck(process);
    } else if (d.count == 0 && state_ == "on") {
      state_ = "connecting";
      connectedAt_ = {};
      lock.unlock();
      emit();
    }
  } else if (type == "BytesTransferred") {
    sent_ += d.sent;
    received_ += d.received;
    trafficEmitLocked(lock);
  } else if (type == "HttpProxyPortInUse" || type == "SocksProxyPortInUse") {
    lock.unlock();
    fail("本地代理端口被占用，请稍后重试");
    Disconnect();
  } else if (type == "UpstreamProxyError") {
    if (!upstreamErr_) {
      upstreamErr_ = true;
      lock.unlock();
      fail("上游代理连接失败，请检查“上游代理”设置");
    }
  } else if (type == "AvailableEgressRegions") {
    std::vector<std::string> kept;
    for (const std::string& r : d.regions) {
      if (isRegionCode(r)) kept.push_back(r);
    }
    if (!kept.empty()) {
      store_->Update([&](Settings& s) { s.Regions = kept; });
      lock.unlock();
      emit();
    }
  } else if (type == "ListeningHttpProxyPort") {
    if (d.port > 0) httpPort_ = static_cast<int>(d.port);
  } else if (type == "ListeningSocksProxyPort") {
    if (d.port > 0) socksPort_ = static_cast<int>(d.port);
  }
}

void Tunnel::wait(std::shared_ptr<Process> process, std::shared_future<void> noticesRead) {
  process->wait();
  ContextPtr check;
  {
    std::lock_guard lock(mu_);
    if (checked_ == process) {
      check = std::exchange(checkLife_, nullptr);
      checked_.reset();
    }
  }
  if (check) check->cancel();
  // A helper that fails at once writes its reason and exits; reaping it before its last notices
  // are handled would lose them (or report a bare disconnect). A grandchild holding the pipe open
  // must not stall the exit, hence the bound.
  noticesRead.wait_for(std::chrono::seconds(2));
  std::unique_lock lock(mu_);
  if (process != cmd_) return;
  cmd_.reset();

  if (restart_) {
    restart_ = false;
    int oldHttp = httpPort_;
    int oldSocks = socksPort_;
    uint64_t attempt = attempt_;
    lock.unlock();
    if (Status s = start(attempt); !s) {
      restoreProxy();
      {
        std::lock_guard l(mu_);
        if (attempt != attempt_) return;  // stopped meanwhile; that path reported the state
        state_ = "off";
      }
      emit();
      fail("无法启动隧道：" + s.error());
      return;
    }
    int newHttp;
    int newSocks;
    {
      std::lock_guard l(mu_);
      newHttp = httpPort_;
      newSocks = socksPort_;
    }
    if ((newHttp != oldHttp || newSocks != oldSocks) && isProxyOn()) applyProxy(newHttp, newSocks);
    emit();
    return;
  }

  std::string lastError = lastError_;
  bool stopping = stopping_;
  state_ = "off";
  removeConfigLocked();
  connectedAt_ = {};
  stopping_ = false;
  lock.unlock();
  restoreProxy();
  emit();
  if (stopping) return;
  fail(lastError.empty() ? "隧道已断开，请重新连接" : "隧道已断开：" + lastError);
}

}  // namespace velmo
