/*
 * Measures nodes through a separate prober process, which is written to disk from an image in
 * memory and spoken to in JSON over its standard input and output. A measurement registers a slot
 * under its id, writes a request line and sleeps until the reader thread fills the slot. A second
 * thread waits for the process to exit and kills it when the session's context ends. One lock
 * guards the pending slots and the state flags, another the input pipe. Closing the session stops
 * the process and joins both threads.
 */
#include "latency/url_probe_session.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "common/build_config.h"
#include "common/embedded.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/thread_name.h"

namespace velmo {

namespace {

// Time the prober gets to exit by itself once its input is closed.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);
constexpr auto kPollSlice = std::chrono::milliseconds(50);
// No answer is anywhere near this long; a longer object is a broken prober.
constexpr size_t kMaxAnswer = 64 * 1024;

#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
#else
constexpr const char* kExeSuffix = "";
#endif

// A prober that has died must not take the program with it: SIGPIPE is held back on this
// thread while writing and a pending one is swallowed; the write then fails with EPIPE.
bool writeAll(int fd, std::string_view data) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocks the signal for this thread only; other threads keep their handling.
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  bool ok = true;
  int err = 0;
  while (!data.empty()) {
    // A pipe may take only part of the data, so the rest is sent in further rounds.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The pending signal has to be taken before the old mask returns, or it would be delivered at
  // that moment. The zero timeout makes the wait return at once when none is left.
  if (err == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls above may have changed errno, which the caller reads for its message.
  errno = err;
  return ok;
}

// Splits a stream of JSON objects (whitespace between them) at their ends.
class ObjectSplitter {
 public:
  // Appends bytes; complete objects go to `out`. False on data that is not a stream of objects.
  bool feed(std::string_view bytes, std::vector<std::string>& out) {
    // The state lives in the members, so an object may be spread over several reads. Braces inside
    // strings do not count: {"a":"}"} ends at its last character.
    for (char c : bytes) {
      if (depth_ == 0) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c != '{') return false;
      }
      current_.push_back(c);
      if (current_.size() > kMaxAnswer) return false;
      if (inString_) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (escape_) escape_ = false;
        else if (c == '\\') escape_ = true;
        else if (c == '"') inString_ = false;
        continue;
      }
      if (c == '"') inString_ = true;
      else if (c == '{' || c == '[') ++depth_;
      else if (c == '}' || c == ']') {
        // Closers are not matched by kind: {] comes out as an object and is left for the JSON
        // parser to reject.
        if (--depth_ == 0) {
          out.push_back(std::move(current_));
          current_.clear();
        }
      }
    }
    return true;
  }

 private:
  std::string current_;
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
};

}  // namespace

// The digest in the name gives a different image a file of its own, instead of overwriting one
// that may be running.
std::string probeFileName(std::string_view image) {
  return "velmo-urlprobe-" + digestHex(image, 6) + kExeSuffix;
}

std::string probeRequestLine(const std::string& id, const directNetwork& network, const FreeNode& node,
                             int64_t timeoutMs, const std::string& url) {
  Json dns = Json::array();
  for (const IpAddress& d : network.DNS) dns.push_back(d.toString());
  Json net = Json::object();
  net["dns"] = std::move(dns);
  net["interface"] = network.Name;
  net["ipv4"] = network.IPv4 ? network.IPv4->toString() : "";
  // A missing address is sent as an empty string, so the field is always present.
  net["ipv6"] = network.IPv6 ? network.IPv6->toString() : "";
  Json req = Json::object();
  req["id"] = id;
  req["network"] = std::move(net);
  auto out = parseJson(node.Out);
  // A node whose "out" does not parse is still sent, with null in its place.
  req["out"] = out ? std::move(*out) : Json(nullptr);
  req["timeout_ms"] = timeoutMs;
  req["url"] = url;
  return dumpJson(req);
}

Result<std::shared_ptr<urlProbeSession>> startURLProbeSession(const ContextPtr& ctx, const std::string& directory,
                                                             std::string_view image) {
  if (directory.empty()) return makeError("missing probe directory");
  if (Status s = makeDirs(directory, 0700); !s) return makeError(s.error());
  const std::string path = joinPath(directory, probeFileName(image));
  // The contents are compared, not just the name, so a damaged or altered file is replaced before
  // it is run.
  if (!fileHolds(path, image)) {
    if (Status s = writeFileAtomic(path, image, 0700); !s) return makeError(s.error());
  }
  // Its name's digest and the comparison read it all; it is not needed again until a new scan.
  embedded::releasePages(image);
  SpawnOptions opts;
  opts.argv = {path, "-urltest"};
  opts.pipeStdin = true;
  opts.pipeStdout = true;
  auto proc = startProcess(opts);
  if (!proc) return makeError(proc.error());

  std::shared_ptr<urlProbeSession> s(new urlProbeSession());
  s->cmd_ = *proc;
  // A child of the caller's context: Close can cancel it without ending the caller's other work.
  s->ctx_ = Context::withCancel(ctx ? ctx : Context::background());
  s->input_ = s->cmd_->takeStdin();
  int output = s->cmd_->takeStdout();
  // The threads hold a plain pointer, since a shared one would keep the session alive and its
  // destructor from running. It stays valid because the destructor joins both threads.
  urlProbeSession* raw = s.get();
  s->reader_ = std::thread([raw, output] {
    nameThisThread("probe-read");
    raw->readAnswers(output);
  });
  s->waiter_ = std::thread([raw] {
    nameThisThread("probe-wait");
    raw->waitExit();
  });
  return s;
}

// Owns the descriptor. End of file, a read error or malformed output ends the loop and marks the
// session dead, which fails the waiting requests.
void urlProbeSession::readAnswers(int fd) {
  ObjectSplitter splitter;
  std::vector<std::string> objects;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    objects.clear();
    if (!splitter.feed(std::string_view(buf, static_cast<size_t>(n)), objects)) break;
    bool broken = false;
    for (const std::string& text : objects) {
      auto j = parseJson(text);
      if (!j) {
        broken = true;
        break;
      }
      auto id = jsonString(*j, "id");
      // An answer whose figure is not an integer answers nothing: its request runs out of time.
      auto ms = jsonInt(*j, "milliseconds");
      if (!id || !ms) continue;
      std::lock_guard lock(mu_);
      auto it = pending_.find(*id);
      // A request that has given up is no longer registered, so its late answer is dropped; a
      // second answer to the same id is ignored too.
      if (it != pending_.end() && !it->second->has_value()) {
        *it->second = *ms;
        answered_.notify_all();
      }
    }
    if (broken) break;
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  dead_ = true;
  answered_.notify_all();
}

void urlProbeSession::waitExit() {
  // Also the kill switch: the process dies when the session's context ends.
  while (!cmd_->waitFor(kPollSlice)) {
    // The loop goes on after the kill until the exit has been collected.
    if (ctx_->done()) cmd_->kill();
  }
  std::lock_guard lock(mu_);
  exited_ = true;
  answered_.notify_all();
}

Result<int64_t> urlProbeSession::measure(const ContextPtr& ctx, const directNetwork& network, const FreeNode& node) {
  return measureTarget(ctx, network, node, config::probeURL());
}

Result<int64_t> urlProbeSession::measureTarget(const ContextPtr& ctx, const directNetwork& network,
                                               const FreeNode& node, const std::string& url) {
  const std::string id = std::to_string(++sequence_);
  auto slot = std::make_shared<std::optional<int64_t>>();
  {
    std::lock_guard lock(mu_);
    // Registered before the request is written, or a quick answer would find no slot and be lost.
    pending_[id] = slot;
  }
  // Removes the slot on every return path. It locks mu_ itself, so it must be declared before the
  // unique_lock below, which is then released first.
  struct Unregister {
    urlProbeSession* s;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(s->mu_);
      s->pending_.erase(id);
    }
  } unregister{this, id};

  int64_t timeoutMs = kProbeTimeoutMs;
  if (ctx && ctx->deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->deadline() - Context::Clock::now());
    // The prober gets the smaller of the default and the time left. Fractions are cut off, so 0.4
    // ms left becomes 0 and is refused below.
    timeoutMs = std::min<int64_t>(timeoutMs, left.count());
  }
  if (timeoutMs <= 0) return makeError("context deadline exceeded");

  const std::string line = probeRequestLine(id, network, node, timeoutMs, url) + "\n";
  {
    // Keeps lines of concurrent requests whole and stops Close from closing the pipe during a
    // write.
    std::lock_guard lock(write_);
    if (input_ < 0) return makeError("probe process stopped");
    if (!writeAll(input_, line)) return makeError(std::string("write: ") + std::strerror(errno));
  }
  std::unique_lock lock(mu_);
  for (;;) {
    // Tested before dead_, so an answer that came just before the prober stopped still counts.
    if (slot->has_value()) return **slot;
    if (dead_) return makeError("probe process stopped");
    if (ctx && ctx->done()) return makeError(ctx->cancelled() ? "context canceled" : "context deadline exceeded");
    // Nothing signals the condition when the caller's context ends, so the wait is cut into
    // slices.
    answered_.wait_for(lock, kPollSlice);
  }
}

// Closes the input, allows the grace period, then cancels the context so that waitExit kills the
// process. Repeated calls do nothing, and a concurrent one waits for the first to finish.
void urlProbeSession::Close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(write_);
      if (input_ >= 0) ::close(input_);
      input_ = -1;
    }
    {
      std::unique_lock lock(mu_);
      if (!answered_.wait_for(lock, kCloseGrace, [this] { return exited_; })) {
        lock.unlock();
        ctx_->cancel();
        lock.lock();
        // No time limit here: the threads can be joined only after the process has gone.
        answered_.wait(lock, [this] { return exited_; });
      }
    }
    ctx_->cancel();
    if (waiter_.joinable()) waiter_.join();
    if (reader_.joinable()) reader_.join();
  });
}

urlProbeSession::~urlProbeSession() { Close(); }

}  // namespace velmo
