// The registry of bound methods the page can call. Arguments arrive as a JSON array and are
// decoded into the parameter types; a wrong count or type rejects the call and runs nothing.
// Results are encoded as JSON; an error result rejects with its bare message text. Calls run on
// a pool of worker threads, several at a time, never on the shell's UI thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/shell.h"
#include "common/json.h"
#include "common/result.h"
#include "store/settings.h"

namespace velmo {

namespace bridge_detail {

// Argument decoders: nullopt when the JSON value has another type.
std::optional<std::string> decodeArg(const OrderedJson& v, std::string*);
std::optional<bool> decodeArg(const OrderedJson& v, bool*);
std::optional<int> decodeArg(const OrderedJson& v, int*);
std::optional<int64_t> decodeArg(const OrderedJson& v, int64_t*);
std::optional<Upstream> decodeArg(const OrderedJson& v, Upstream*);
std::optional<OrderedJson> decodeArg(const OrderedJson& v, OrderedJson*);

// What the page is told a parameter should be.
const char* typeName(std::string*);
const char* typeName(bool*);
const char* typeName(int*);
const char* typeName(int64_t*);
const char* typeName(Upstream*);
const char* typeName(OrderedJson*);

inline OrderedJson encode(const std::string& v) { return v; }
inline OrderedJson encode(bool v) { return v; }
inline OrderedJson encode(int v) { return v; }
inline OrderedJson encode(int64_t v) { return v; }
inline OrderedJson encode(const OrderedJson& v) { return v; }

template <class R>
BridgeReply reply(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    if (!r.ok()) return BridgeReply{false, nullptr, r.error()};
    return BridgeReply{true, nullptr, {}};
  } else {
    return BridgeReply{true, encode(r), {}};
  }
}

template <class T>
BridgeReply reply(Result<T>&& r) {
  if (!r.ok()) return BridgeReply{false, nullptr, r.error()};
  return BridgeReply{true, encode(r.value()), {}};
}

std::string countError(const std::string& name, size_t want, size_t got);
std::string typeError(const std::string& name, size_t index, const char* want);

}  // namespace bridge_detail

class Bridge {
 public:
  using Handler = std::function<BridgeReply(const OrderedJson& args)>;
  using Done = std::function<void(BridgeReply)>;

  // Calls that wait on the network run in a lane of their own, so however many of them hang,
  // the quick ones (state, settings, window) are still answered.
  enum class Lane { quick, network };

  // Up to `maxWorkers` calls run at once in each lane; workers are started as calls need them.
  explicit Bridge(int maxWorkers = 16);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds a handler that takes the raw argument array.
  void bindRaw(const std::string& name, Handler handler);

  // Binds a typed function: the arguments are decoded into A... before it runs.
  template <class R, class... A>
  void bind(const std::string& name, std::function<R(A...)> fn) {
    bindRaw(name, [name, fn = std::move(fn)](const OrderedJson& args) -> BridgeReply {
      return decodeAndRun<R, std::tuple<std::decay_t<A>...>>(name, fn, args,
                                                             std::index_sequence_for<A...>{});
    });
  }

  // Binds a member function of `obj` (which must outlive the bridge's calls).
  template <class Obj, class R, class... A>
  void bind(const std::string& name, Obj& obj, R (Obj::*method)(A...)) {
    bind(name, std::function<R(A...)>([&obj, method](A... a) -> R {
           return (obj.*method)(std::forward<A>(a)...);
         }));
  }

  // Moves a bound method into `lane` (every method starts in the quick one).
  void setLane(const std::string& name, Lane lane);

  bool bound(const std::string& name) const;
  std::vector<std::string> names() const;

  // Runs one call now on the calling thread.
  BridgeReply invoke(const std::string& method, const OrderedJson& args) const;
  // Queues one call for the worker pool; `done` runs on a worker thread, exactly once.
  void call(const std::string& method, const OrderedJson& args, Done done);
  // Finishes running calls, rejects queued ones and stops the workers. Later calls reject.
  void stop();

 private:
  template <class R, class Params, class F, size_t... I>
  static BridgeReply decodeAndRun(const std::string& name, const F& fn, const OrderedJson& args,
                                  std::index_sequence<I...>) {
    constexpr size_t n = sizeof...(I);
    if (!args.is_array() || args.size() != n) {
      return BridgeReply{false, nullptr,
                         bridge_detail::countError(name, n, args.is_array() ? args.size() : 0)};
    }
    std::tuple<std::optional<std::tuple_element_t<I, Params>>...> decoded{bridge_detail::decodeArg(
        args[I], static_cast<std::tuple_element_t<I, Params>*>(nullptr))...};
    (void)decoded;
    std::string err;
    // The first argument with the wrong type is the one reported.
    ((err.empty() && !std::get<I>(decoded)
          ? (void)(err = bridge_detail::typeError(
                       name, I,
                       bridge_detail::typeName(
                           static_cast<std::tuple_element_t<I, Params>*>(nullptr))))
          : (void)0),
     ...);
    if (!err.empty()) return BridgeReply{false, nullptr, err};
    if constexpr (std::is_void_v<R>) {
      fn(std::move(*std::get<I>(decoded))...);
      return BridgeReply{true, nullptr, {}};
    } else {
      return bridge_detail::reply(fn(std::move(*std::get<I>(decoded))...));
    }
  }

  struct Job {
    std::string method;
    OrderedJson args;
    Done done;
  };
  struct Queue {
    std::condition_variable cv;
    std::deque<Job> jobs;
    std::vector<std::thread> workers;
    int idle = 0;
  };
  void workerLoop(Queue& q);

  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, Lane> lanes_;

  std::mutex qmu_;  // guards both queues and stopping_
  Queue queues_[2];
  const int maxWorkers_;
  bool stopping_ = false;
};

// The rejection of a call whose arguments nest deeper than any JSON we read from outside.
inline constexpr const char* kNestedTooDeeply = "arguments nested too deeply";

// The rejection text for a method that is not bound.
std::string unknownMethodError(const std::string& name);

}  // namespace velmo
