/*
 * Exercises the bridge that runs C++ functions by name, with JSON arguments in and a JSON value or
 * an error text out. The fixture tests mostly use invoke(), which returns the reply directly, and
 * then compare it with what a recorder object saw. The pool tests use call(), which runs the
 * method on another thread and hands the reply to a callback, so they collect replies through
 * promises or counters under a mutex. Methods meant to block wait on a release flag, which the
 * test sets once it has seen the quick calls answered.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace velmo {
namespace {

using namespace std::chrono_literals;

// Records what the bound methods received. The initial lastTab of -100 is a value no test sends,
// and runs shows whether a method body was entered at all; fails() does not count itself.
struct Calls {
  std::string lastText;
  int lastTab = -100;
  int64_t lastCode = 0;
  Upstream lastUp;
  std::atomic<int> runs{0};

  bool copy(const std::string& t) {
    ++runs;
    lastText = t;
    return !t.empty();
  }
  // A void method has no value to encode, so its successful reply carries null.
  void saveTab(int tab) {
    ++runs;
    lastTab = tab;
  }
  OrderedJson snooze(int64_t code) {
    ++runs;
    lastCode = code;
    return OrderedJson{{"snooze_code", code}};
  }
  // Records before it checks, so a refused type still leaves its trace. This separates a refusal
  // by the method from arguments that could not be decoded, which leave runs and lastUp alone.
  Status setUpstream(Upstream u) {
    ++runs;
    lastUp = u;
    if (u.Type != "http" && u.Type != "socks5") return makeError("代理类型只能是 HTTP 或 SOCKS5");
    return {};
  }
  Result<OrderedJson> fails() { return makeError("网络错误"); }
  void selectRoute(const std::string& region, const std::string& node) {
    ++runs;
    lastText = region + "/" + node;
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b.bind("CopyText", c, &Calls::copy);
    b.bind("SaveTab", c, &Calls::saveTab);
    b.bind("SnoozeUpdate", c, &Calls::snooze);
    b.bind("SetUpstream", c, &Calls::setUpstream);
    b.bind("Fails", c, &Calls::fails);
    b.bind("SelectRouteNode", c, &Calls::selectRoute);
  }
  // invoke() has finished the method when it returns, so a test can read c straight away without
  // waiting.
  BridgeReply run(const std::string& m, const std::string& argsJson) {
    auto args = parseOrderedJson(argsJson);
    EXPECT_TRUE(args.has_value()) << argsJson;
    return b.invoke(m, *args);
  }
  // Declared before b and so destroyed after it: the bridge's bindings refer to this very object,
  // as the tests see by reading its fields after a call.
  Calls c;
  Bridge b;
};

TEST_F(BridgeTest, DecodesArgumentsAndEncodesResults) {
  auto r = run("CopyText", R"(["hello"])");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, OrderedJson(true));
  EXPECT_EQ(c.lastText, "hello");

  r = run("SaveTab", "[2]");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(c.lastTab, 2);

  // JavaScript numbers are doubles: 1.0 is an integer.
  r = run("SaveTab", "[1.0]");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(c.lastTab, 1);

  // This is 2^53 + 1, which no double can hold: a trip through one would give 9007199254740992.
  // Both the argument and the result must stay integers.
  r = run("SnoozeUpdate", "[9007199254740993]");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(c.lastCode, 9007199254740993LL);
  EXPECT_EQ(dumpJson(r.value), R"({"snooze_code":9007199254740993})");

  r = run("SelectRouteNode", R"(["JP","n1"])");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(c.lastText, "JP/n1");
}

TEST_F(BridgeTest, DecodesUpstreamRecordByItsKeys) {
  // Keys are matched by their lower-case names, and the unknown key extra is ignored rather than
  // refused.
  auto r = run("SetUpstream",
               R"([{"enabled":true,"type":"socks5","host":"h","port":1080,)"
               R"("username":"u","password":"p@ss","extra":1}])");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(c.lastUp.Enabled);
  EXPECT_EQ(c.lastUp.Type, "socks5");
  EXPECT_EQ(c.lastUp.Host, "h");
  EXPECT_EQ(c.lastUp.Port, 1080);
  EXPECT_EQ(c.lastUp.Username, "u");
  EXPECT_EQ(c.lastUp.Password, "p@ss");
}

TEST_F(BridgeTest, ErrorResultRejectsWithBareText) {
  // The record decodes without username and password, and ftp is a valid string, so it is the
  // method that refuses. Its text arrives without the method-name prefix that argument errors
  // carry.
  auto r = run("SetUpstream", R"([{"enabled":true,"type":"ftp","host":"h","port":21}])");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "代理类型只能是 HTTP 或 SOCKS5");

  r = run("Fails", "[]");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "网络错误");
}

TEST_F(BridgeTest, WrongCountOrTypeRejectsAndRunsNothing) {
  struct Case {
    const char* method;
    const char* args;
    const char* error;
  };
  // Arguments are numbered from 1 in the messages. An object in place of the array counts as no
  // arguments, hence got 0 although it has a member. 4294967296 is 2^32, too large for 32 bits,
  // and 18446744073709551615 is 2^64 - 1, too large for int64_t.
  const Case cases[] = {
      {"CopyText", "[]", "CopyText: expects 1 argument, got 0"},
      {"CopyText", R"(["a","b"])", "CopyText: expects 1 argument, got 2"},
      {"CopyText", "[1]", "CopyText: argument 1 must be a string"},
      {"CopyText", "[null]", "CopyText: argument 1 must be a string"},
      {"CopyText", R"({"text":"a"})", "CopyText: expects 1 argument, got 0"},
      {"SaveTab", R"(["1"])", "SaveTab: argument 1 must be a 32-bit integer"},
      {"SaveTab", "[1.5]", "SaveTab: argument 1 must be a 32-bit integer"},
      {"SaveTab", "[true]", "SaveTab: argument 1 must be a 32-bit integer"},
      {"SaveTab", "[4294967296]", "SaveTab: argument 1 must be a 32-bit integer"},
      {"SnoozeUpdate", "[1e300]", "SnoozeUpdate: argument 1 must be an integer"},
      {"SnoozeUpdate", "[18446744073709551615]", "SnoozeUpdate: argument 1 must be an integer"},
      {"SelectRouteNode", R"(["JP",2])", "SelectRouteNode: argument 2 must be a string"},
      {"SetUpstream", R"(["x"])",
       "SetUpstream: argument 1 must be an upstream object {enabled, type, host, port, username, "
       "password}"},
      {"SetUpstream", R"([{"enabled":"yes"}])",
       "SetUpstream: argument 1 must be an upstream object {enabled, type, host, port, username, "
       "password}"},
      {"SetUpstream", R"([{"port":"1080"}])",
       "SetUpstream: argument 1 must be an upstream object {enabled, type, host, port, username, "
       "password}"},
  };
  for (const auto& tc : cases) {
    auto r = run(tc.method, tc.args);
    EXPECT_FALSE(r.ok) << tc.method << " " << tc.args;
    EXPECT_EQ(r.error, tc.error) << tc.method << " " << tc.args;
  }
  // Decoding comes before the call, so none of the rejected cases may have entered a method.
  EXPECT_EQ(c.runs.load(), 0);
}

TEST_F(BridgeTest, UnboundNameRejects) {
  auto r = run("DeleteEverything", "[]");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "unknown method: DeleteEverything");
  EXPECT_FALSE(b.bound("DeleteEverything"));
  EXPECT_TRUE(b.bound("CopyText"));

  std::promise<BridgeReply> p;
  // An unbound name is answered through the callback as well, so a caller waiting for its reply is
  // not left hanging.
  b.call("toString", OrderedJson::array(), [&](BridgeReply r) { p.set_value(std::move(r)); });
  auto f = p.get_future();
  // The wait has a limit so that a lost reply fails the test instead of stalling it.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get().error, "unknown method: toString");
}

TEST_F(BridgeTest, ExceptionInsideMethodBecomesRejection) {
  // bindRaw() takes a function that gets the argument JSON undecoded and builds the reply itself.
  // The exception's own text, x, does not reach the caller.
  b.bindRaw("Throws", [](const OrderedJson&) -> BridgeReply { throw std::runtime_error("x"); });
  auto r = run("Throws", "[]");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Throws: internal error");
}

// Calls run on pool threads, several at a time, and a slow call does not hold up others.
TEST(BridgePool, SlowCallDoesNotBlockOthers) {
  Bridge b;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0};
  // Compared inside the methods to prove that call() does not run them on the calling thread.
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> ranOnCaller{false};
  b.bind("Slow", std::function<bool()>([&] {
           if (std::this_thread::get_id() == caller) ranOnCaller = true;
           ++inside;
           std::unique_lock<std::mutex> lock(mu);
           // Waiting gives up mu, so the second slow call can get in while the first is still
           // held.
           cv.wait(lock, [&] { return release; });
           return true;
         }));
  b.bind("Echo", std::function<std::string(std::string)>([&](std::string s) {
           if (std::this_thread::get_id() == caller) ranOnCaller = true;
           return s;
         }));

  std::promise<BridgeReply> slow1, slow2;
  b.call("Slow", OrderedJson::array(), [&](BridgeReply r) { slow1.set_value(std::move(r)); });
  b.call("Slow", OrderedJson::array(), [&](BridgeReply r) { slow2.set_value(std::move(r)); });

  // Twenty quick calls finish while both slow calls are still inside.
  std::vector<std::promise<BridgeReply>> quick(20);
  for (size_t i = 0; i < quick.size(); ++i) {
    // i is copied because the loop has moved on by the time the reply comes. The references into
    // quick stay valid since the vector has its full size from the start.
    b.call("Echo", OrderedJson::array({std::to_string(i)}),
           [&, i](BridgeReply r) { quick[i].set_value(std::move(r)); });
  }
  for (size_t i = 0; i < quick.size(); ++i) {
    auto f = quick[i].get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << i;
    auto r = f.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, OrderedJson(std::to_string(i)));
  }
  // The quick replies do not prove that both slow calls have started, so this polls until both are
  // inside or 30 s have passed.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(inside.load(), 2) << "both slow calls should run at the same time";
  {
    // Set under mu, so a waiter cannot find the flag false and then miss the notification before
    // it sleeps.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  auto f1 = slow1.get_future(), f2 = slow2.get_future();
  ASSERT_EQ(f1.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f1.get().value, OrderedJson(true));
  EXPECT_FALSE(ranOnCaller.load());
}

TEST(BridgePool, ManyConcurrentCallsEachAnsweredOnce) {
  Bridge b(4);
  std::atomic<int> sum{0};
  b.bind("Add", std::function<int(int)>([&](int v) {
           sum += v;
           return v * 2;
         }));
  constexpr int kCalls = 200;
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  long long doubled = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls / 4; ++i) {
        // Gives each thread its own range: 0 to 49, 1000 to 1049, and so on. The 200 values add up
        // to 304900, so the doubled replies should reach 609800.
        int v = t * 1000 + i;
        b.call("Add", OrderedJson::array({v}), [&](BridgeReply r) {
          std::lock_guard<std::mutex> lock(mu);
          ++answered;
          doubled += r.value.get<long long>();
          cv.notify_all();
        });
      }
    });
  }
  // Joining only ends the submitting; replies may still be on their way, which is why the count is
  // awaited next.
  for (auto& th : callers) th.join();
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return answered == kCalls; }));
  // The lock is still held here, so no callback can change doubled during the comparison. A reply
  // with the wrong value would break the match even if the count is right.
  EXPECT_EQ(doubled, 2LL * sum.load());
}

TEST(BridgePool, HangingNetworkCallsNeverStarveQuickOnes) {
  Bridge b;  // 16 workers per lane
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0};
  b.bind("API", std::function<bool()>([&] {
           ++inside;
           std::unique_lock<std::mutex> lock(mu);
           cv.wait(lock, [&] { return release; });
           return true;
         }));
  // Only API moves to the network lane; Init stays in the default one and so keeps workers of its
  // own.
  b.setLane("API", Bridge::Lane::network);
  b.bind("Init", std::function<int()>([] { return 1; }));

  constexpr int kHanging = 20;
  std::vector<std::promise<BridgeReply>> hanging(kHanging);
  for (int i = 0; i < kHanging; ++i) {
    b.call("API", OrderedJson::array(), [&, i](BridgeReply r) { hanging[i].set_value(std::move(r)); });
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (inside.load() < 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(inside.load(), 16);  // the network lane is full, four calls wait behind it

  // Each round waits for its reply before the next begins, so a single quick call stuck behind the
  // hanging ones fails with its round number.
  for (int round = 0; round < 40; ++round) {
    std::promise<BridgeReply> init;
    b.call("Init", OrderedJson::array(), [&](BridgeReply r) { init.set_value(std::move(r)); });
    auto f = init.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << round;
    EXPECT_EQ(f.get().value, OrderedJson(1));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // The four queued calls get their turn as the first sixteen return, so all twenty must succeed.
  for (auto& h : hanging) {
    auto f = h.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(f.get().ok);
  }
}

TEST(BridgePool, StopRejectsLaterCalls) {
  Bridge b;
  b.bind("One", std::function<int()>([] { return 1; }));
  b.stop();
  std::promise<BridgeReply> p;
  // One is bound and its arguments are right, so the rejection can only come from the stop. The
  // callback still runs: a late call is answered, not dropped.
  b.call("One", OrderedJson::array(), [&](BridgeReply r) { p.set_value(std::move(r)); });
  auto r = p.get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "shutting down");
}

}  // namespace
}  // namespace velmo
