/*
 * Turns a method name with JSON arguments into a handler run on a worker thread and a BridgeReply.
 * call puts a job on the queue of the method's lane, a worker takes it in workerLoop, invoke finds
 * and runs the handler, and done receives the reply. mu_ guards the handler and lane tables and
 * qmu_ the queues; neither is held while a handler or done runs, so both may call back into the
 * bridge. Once stop has begun, new calls are rejected at once.
 */
#include "shell/bridge.h"

#include <limits>

#include "common/log.h"
#include "common/thread_name.h"

namespace velmo {

namespace bridge_detail {

// The unnamed pointer is only a tag that selects the overload by type; callers pass null and it is
// never read.
std::optional<std::string> decodeArg(const OrderedJson& v, std::string*) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> decodeArg(const OrderedJson& v, bool*) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// JavaScript has only doubles, so 3.0 is the integer 3; 3.5 is not an integer.
static std::optional<int64_t> integerOf(const OrderedJson& v) {
  if (v.is_number_integer()) {
    // Without this test a large unsigned value would wrap: 18446744073709551615 would come out as
    // -1.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    // The cast is defined only for values in range, so it must follow the test above, whose
    // negated form also refuses NaN.
    auto i = static_cast<int64_t>(d);
    if (static_cast<double>(i) != d) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

std::optional<int> decodeArg(const OrderedJson& v, int*) {
  auto i = integerOf(v);
  if (!i || *i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*i);
}

std::optional<int64_t> decodeArg(const OrderedJson& v, int64_t*) { return integerOf(v); }

// A record arrives as an object with the record's keys; missing keys take their zero value and
// a key holding the wrong type rejects the whole argument. Unknown keys are ignored.
std::optional<Upstream> decodeArg(const OrderedJson& v, Upstream*) {
  if (!v.is_object()) return std::nullopt;
  Upstream u;
  // Drops whatever type a fresh Upstream starts with, so a missing key comes out empty.
  u.Type.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const OrderedJson& val = it.value();
    if (key == "enabled") {
      auto b = decodeArg(val, static_cast<bool*>(nullptr));
      if (!b) return std::nullopt;
      u.Enabled = *b;
    } else if (key == "port") {
      auto p = decodeArg(val, static_cast<int*>(nullptr));
      if (!p) return std::nullopt;
      u.Port = *p;
    } else if (key == "type" || key == "host" || key == "username" || key == "password") {
      auto s = decodeArg(val, static_cast<std::string*>(nullptr));
      if (!s) return std::nullopt;
      if (key == "type") u.Type = *s;
      else if (key == "host") u.Host = *s;
      else if (key == "username") u.Username = *s;
      else u.Password = *s;
    }
  }
  return u;
}

std::optional<OrderedJson> decodeArg(const OrderedJson& v, OrderedJson*) { return v; }

const char* typeName(std::string*) { return "a string"; }
const char* typeName(bool*) { return "a boolean"; }
const char* typeName(int*) { return "a 32-bit integer"; }
const char* typeName(int64_t*) { return "an integer"; }
const char* typeName(Upstream*) {
  return "an upstream object {enabled, type, host, port, username, password}";
}
const char* typeName(OrderedJson*) { return "a JSON value"; }

std::string countError(const std::string& name, size_t want, size_t got) {
  return name + ": expects " + std::to_string(want) + " argument" + (want == 1 ? "" : "s") +
         ", got " + std::to_string(got);
}

std::string typeError(const std::string& name, size_t index, const char* want) {
  return name + ": argument " + std::to_string(index + 1) + " must be " + want;
}

}  // namespace bridge_detail

std::string unknownMethodError(const std::string& name) { return "unknown method: " + name; }

// At least one worker per lane, or a queued call would wait forever.
Bridge::Bridge(int maxWorkers) : maxWorkers_(maxWorkers < 1 ? 1 : maxWorkers) {}

Bridge::~Bridge() { stop(); }

void Bridge::bindRaw(const std::string& name, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[name] = std::move(handler);
}

bool Bridge::bound(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return handlers_.count(name) != 0;
}

std::vector<std::string> Bridge::names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

BridgeReply Bridge::invoke(const std::string& method, const OrderedJson& args) const {
  // The handler is copied out so that mu_ is released before it runs; rebinding the name meanwhile
  // does not disturb this call.
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handlers_.find(method);
    if (it == handlers_.end()) return BridgeReply{false, nullptr, unknownMethodError(method)};
    h = it->second;
  }
  // Nothing thrown inside a method may reach the shell's thread.
  try {
    return h(args);
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the page gets the method name and a general
    // message.
    logf("bridge: %s failed: %s", method.c_str(), e.what());
    return BridgeReply{false, nullptr, method + ": internal error"};
  }
}

void Bridge::setLane(const std::string& name, Lane lane) {
  std::lock_guard<std::mutex> lock(mu_);
  lanes_[name] = lane;
}

void Bridge::call(const std::string& method, const OrderedJson& args, Done done) {
  Lane lane = Lane::quick;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A name without a lane, unknown ones included, goes to the quick queue, where invoke rejects
    // it.
    if (auto it = lanes_.find(method); it != lanes_.end()) lane = it->second;
  }
  {
    std::unique_lock<std::mutex> lock(qmu_);
    if (!stopping_) {
      Queue& q = queues_[static_cast<int>(lane)];
      q.jobs.push_back(Job{method, args, std::move(done)});
      // Every queued call gets a worker of its own while the pool may grow, so a slow call
      // never holds up the ones behind it.
      if (static_cast<int>(q.jobs.size()) > q.idle &&
          static_cast<int>(q.workers.size()) < maxWorkers_) {
        q.workers.emplace_back([this, &q] {
          nameThisThread("bridge-call");
          workerLoop(q);
        });
      }
      q.cv.notify_one();
      return;
    }
  }
  if (done) done(BridgeReply{false, nullptr, "shutting down"});
}

void Bridge::workerLoop(Queue& q) {
  std::unique_lock<std::mutex> lock(qmu_);
  for (;;) {
    ++q.idle;
    q.cv.wait(lock, [this, &q] { return stopping_ || !q.jobs.empty(); });
    --q.idle;
    // Stopping alone does not end the loop: a job still queued would be run first. stop empties
    // the queue under the same lock, so workers normally find nothing left.
    if (q.jobs.empty()) return;  // stopping
    Job job = std::move(q.jobs.front());
    q.jobs.pop_front();
    // Released for the handler and done, so other workers and new calls can proceed meanwhile.
    lock.unlock();
    BridgeReply r = invoke(job.method, job.args);
    if (job.done) job.done(std::move(r));
    lock.lock();
  }
}

void Bridge::stop() {
  // Jobs and threads are moved out under the lock but answered and joined outside it, because a
  // worker needs qmu_ to notice the stop and finish. A second stop finds both lists empty and
  // returns, even while the first is still joining.
  std::deque<Job> left;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(qmu_);
    stopping_ = true;
    for (Queue& q : queues_) {
      for (auto& job : q.jobs) left.push_back(std::move(job));
      q.jobs.clear();
      for (auto& w : q.workers) workers.push_back(std::move(w));
      q.workers.clear();
    }
  }
  for (Queue& q : queues_) q.cv.notify_all();
  for (auto& job : left) {
    if (job.done) job.done(BridgeReply{false, nullptr, "shutting down"});
  }
  const auto self = std::this_thread::get_id();
  for (auto& w : workers) {
    if (w.get_id() == self) {
      w.detach();  // a call that stops the bridge ends right after; nothing else is left on it
    } else if (w.joinable()) {
      w.join();
    }
  }
}

}  // namespace velmo
