// The page side and the native side of the bridge, through a real page in the web view.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "shell/bridge.h"
#include "shell_harness.h"

namespace velmo {
namespace {

// Each test gives runWith a set of hooks and a body that evaluates JavaScript in the page. Results
// are compared as JSON text, which is why strings carry inner quotes and JSON.stringify results
// are quoted twice. The fixture's hooks log the calls that get through and can hold answers back
// until the test releases them.
class PageBridgeTest : public ShellHarness {
 protected:
  // Answers like a bound object would: from worker threads, in any order.
  ShellHooks echoHooks() {
    ShellHooks hooks;
    hooks.call = [this](const std::string& method, const OrderedJson& args,
                        std::function<void(BridgeReply)> done) {
      ++calls;
      {
        // The inner scope gives the lock back before the branches: Slow and Hold lock mu again,
        // and one thread can't lock a std::mutex twice.
        std::lock_guard lock(mu);
        seen.push_back(method + dumpJson(args));
      }
      if (method == "Echo") {
        // args and done are copied because the thread can outlive this call and its reference
        // parameters. The answer is the whole argument array, so Echo('real') resolves to an array
        // and the tests read v[0].
        std::thread([args, done] { done(BridgeReply{true, args, {}}); }).detach();
      } else if (method == "Fail") {
        std::thread([done] {
          done(BridgeReply{false, nullptr, "代理类型只能是 HTTP 或 SOCKS5"});
        }).detach();
      } else if (method == "Slow" || method == "Hold") {
        std::lock_guard lock(mu);
        held.push_back(std::move(done));
      } else if (method == "Nothing") {
        done(BridgeReply{true, nullptr, {}});
      } else {
        done(BridgeReply{false, nullptr, "unknown method: " + method});
      }
    };
    return hooks;
  }

  // The echo hooks, counting the page's loads.
  ShellHooks countingHooks() {
    // reloadPage needs these hooks: with plain echoHooks `loads` stays 0, and a reload would look
    // as if it had not finished.
    ShellHooks hooks = echoHooks();
    hooks.domReady = [this] { ++loads; };
    return hooks;
  }
  // Reloads the page and waits for the new one to finish loading.
  bool reloadPage() {
    // Read before the reload starts, so that a quick load isn't missed. The wait lasts up to 60 s
    // (1200 x 50 ms).
    const int before = loads.load();
    eval("location.reload(); 0");
    for (int i = 0; i < 1200 && loads.load() <= before; ++i) std::this_thread::sleep_for(50ms);
    return loads.load() > before;
  }

  size_t heldCount() {
    std::lock_guard lock(mu);
    return held.size();
  }
  std::function<void(BridgeReply)> takeHeld(size_t i) {
    std::lock_guard lock(mu);
    // Returns a copy and leaves the entry in place, so an index keeps naming the same call, and
    // the callback runs after mu is released.
    return held.at(i);
  }

  std::atomic<int> calls{0};
  std::atomic<int> loads{0};
  std::mutex mu;
  std::vector<std::string> seen;  // method name + JSON arguments of every call
  std::vector<std::function<void(BridgeReply)>> held;
};

TEST_F(PageBridgeTest, PageSideNamespace) {
  runWith(echoHooks(), [&] {
    ASSERT_TRUE(waitReady());
    // Any name on App yields a function, bound or not; an unknown method shows itself only when
    // the call is rejected.
    EXPECT_EQ(eval("typeof window.velmo.App.AnyNameAtAll").value, "\"function\"");
    EXPECT_EQ(eval("typeof window.velmo.EventsOn").value, "\"function\"");
    EXPECT_EQ(eval("typeof window.velmo.WindowMinimise").value, "\"function\"");
    // The bound object is never mistaken for a promise.
    EXPECT_EQ(eval("window.velmo.App.then === undefined").value, "true");
    EXPECT_EQ(eval("window.velmo.App.Echo(1) instanceof Promise").value, "true");
  });
}

TEST_F(PageBridgeTest, CallRoundTripKeepsValuesAndKeyOrder) {
  runWith(echoHooks(), [&] {
    ASSERT_TRUE(waitReady());
    // The keys z, a, m are out of alphabetical order, so a JSON type that sorts keys would show on
    // the way. The trailing 0 gives eval a plain value in place of the promise.
    eval(R"(window.__r = null; window.velmo.App.Echo({z: 1, a: [true, null], m: "中文 <&> \u2028"}, 5)
             .then(v => { window.__r = JSON.stringify(v); }); 0)");
    // U+2028 is legal inside JavaScript strings and comes back as the character itself.
    const std::string want = R"("[{\"z\":1,\"a\":[true,null],\"m\":\"中文 <&> )" "\u2028" R"(\"},5]")";
    EXPECT_EQ(evalUntil("window.__r", want), want);
    // 'unset' tells a promise that hasn't settled from one that has, and the strict comparison
    // makes undefined fail.
    eval("window.__n = 'unset'; window.velmo.App.Nothing().then(v => { window.__n = v === null; }); 0");
    EXPECT_EQ(evalUntil("window.__n", "true"), "true");
  });
}

TEST_F(PageBridgeTest, ErrorsRejectWithTheBareText) {
  runWith(echoHooks(), [&] {
    ASSERT_TRUE(waitReady());
    eval("window.__e = null; window.velmo.App.Fail('ftp').catch(e => { window.__e = e; }); 0");
    EXPECT_EQ(evalUntil("window.__e", "\"代理类型只能是 HTTP 或 SOCKS5\""),
              "\"代理类型只能是 HTTP 或 SOCKS5\"");
    // The rejection is a plain string and not an Error object, so a page can show it as it stands.
    EXPECT_EQ(eval("typeof window.__e").value, "\"string\"");
    eval("window.__u = null; window.velmo.App.NotBound().catch(e => { window.__u = e; }); 0");
    EXPECT_EQ(evalUntil("window.__u", "\"unknown method: NotBound\""), "\"unknown method: NotBound\"");
  });
}

TEST_F(PageBridgeTest, DeepArgumentsRejectWithoutReachingTheHook) {
  runWith(echoHooks(), [&] {
    ASSERT_TRUE(waitReady());
    // The page's own JSON.stringify refuses such depth, so the deep text is put in its place:
    // what a hostile script in the page could post.
    eval(R"(window.__d = null;
            const plain = JSON.stringify;
            JSON.stringify = (m) => {
              JSON.stringify = plain;
              return plain(m).replace('"DEEP"', '['.repeat(100000) + ']'.repeat(100000));
            };
            window.velmo.App.Echo('DEEP').catch(e => { window.__d = String(e); }); 0)");
    // The replacement above puts the real stringify back first, so just this one message is
    // changed. The quotes around DEEP are replaced along with it, which turns the string argument
    // into 100,000 nested arrays.
    const std::string want = std::string("\"") + kNestedTooDeeply + "\"";
    EXPECT_EQ(evalUntil("window.__d", want), want);
    {
      std::lock_guard lock(mu);
      // Checked before the 'alive' call, which adds an Echo entry of its own. The output is cut to
      // 80 characters because such arguments would run to 200,000 bytes.
      for (const auto& call : seen) EXPECT_NE(call.rfind("Echo", 0), 0u) << call.substr(0, 80);
    }
    eval("window.__r = null; window.velmo.App.Echo('alive').then(v => { window.__r = v[0]; }); 0");
    EXPECT_EQ(evalUntil("window.__r", "\"alive\""), "\"alive\"");
  });
}

TEST_F(PageBridgeTest, WithoutACallHookEveryCallRejects) {
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    eval("window.__u = null; window.velmo.App.Init().catch(e => { window.__u = e; }); 0");
    EXPECT_EQ(evalUntil("window.__u", "\"unknown method: Init\""), "\"unknown method: Init\"");
  });
}

TEST_F(PageBridgeTest, AnswersArriveInTheOrderTheyAreGiven) {
  runWith(echoHooks(), [&] {
    ASSERT_TRUE(waitReady());
    eval(R"(window.__order = [];
            window.velmo.App.Slow().then(v => window.__order.push(v));
            window.velmo.App.Echo('fast').then(v => window.__order.push(v[0])); 0)");
    EXPECT_EQ(evalUntil("window.__order.length", "1"), "1");
    EXPECT_EQ(eval("window.__order[0]").value, "\"fast\"");
    ASSERT_EQ(heldCount(), 1u);
    // Slow was called first, but its callback was held and Echo's answer overtook it; releasing it
    // now appends "slow".
    takeHeld(0)(BridgeReply{true, "slow", {}});
    EXPECT_EQ(evalUntil("JSON.stringify(window.__order)", R"("[\"fast\",\"slow\"]")"),
              R"("[\"fast\",\"slow\"]")");
  });
}

TEST_F(PageBridgeTest, EventsReachSubscribersInOrder) {
  runWith(echoHooks(), [&] {
    ASSERT_TRUE(waitReady());
    eval(R"(window.__ev = []; window.__other = 0;
            window.velmo.EventsOn('tick', p => window.__ev.push(p));
            const off = window.velmo.EventsOn('other', () => { window.__other++; });
            off(); 0)");
    std::thread emitter([&] {
      for (int i = 0; i < 300; ++i) {
        shell->emit("tick", i);
        // Emitted among the ticks, so once the last tick has arrived a wrongly delivered "other"
        // would have been counted too.
        if (i == 150) shell->emit("other", "ignored");
      }
      shell->emit("tick", OrderedJson{{"z", 1}, {"a", "中文"}});
      // Larger than the stream's socket takes at once: the rest follows when it drains, and
      // the events after it keep their place.
      shell->emit("tick", std::string(3 << 20, 'x'));
      shell->emit("tick", "after");
    });
    emitter.join();
    // 300 numbers, the object at index 300, the 3 MiB string (3 << 20 is 3,145,728 characters) at
    // 301 and "after" at 302 make 303.
    EXPECT_EQ(evalUntil("window.__ev.length", "303"), "303");
    EXPECT_EQ(eval("window.__ev[301].length").value, std::to_string(3 << 20));
    EXPECT_EQ(eval("window.__ev[302]").value, "\"after\"");
    EXPECT_EQ(eval("window.__ev.slice(0, 300).every((v, i) => v === i)").value, "true");
    EXPECT_EQ(eval("JSON.stringify(window.__ev[300])").value, R"("{\"z\":1,\"a\":\"中文\"}")");
    EXPECT_EQ(eval("window.__other").value, "0");
  });
}

TEST_F(PageBridgeTest, AnswersForAnEarlierPageAreDropped) {
  runWith(countingHooks(), [&] {
    ASSERT_TRUE(waitReady());
    eval("window.velmo.App.Slow(); 0");
    for (int i = 0; i < 600 && heldCount() < 1; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(heldCount(), 1u);
    ASSERT_TRUE(reloadPage());
    // The new page's call waits beside the old page's.
    eval("window.__got = 'pending'; window.velmo.App.Hold().then(v => { window.__got = v; }); 0");
    for (int i = 0; i < 600 && heldCount() < 2; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(heldCount(), 2u);
    takeHeld(0)(BridgeReply{true, "old page", {}});
    // Absence can't be waited for, so a wrongly routed answer gets half a second to show up before
    // __got is checked.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(evalUntil("window.__got", "\"pending\""), "\"pending\"");
    takeHeld(1)(BridgeReply{true, "new page", {}});
    EXPECT_EQ(evalUntil("window.__got", "\"new page\""), "\"new page\"");
  });
}

// A reloaded page opens its own events stream; the old one ends with the old page.
TEST_F(PageBridgeTest, EventsReachTheReloadedPage) {
  runWith(countingHooks(), [&] {
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(reloadPage());
    // The subscription is made in the new page, because the reload discarded the old page's script
    // state.
    eval("window.__ev = []; window.velmo.EventsOn('tick', p => window.__ev.push(p)); 0");
    for (int i = 0; i < 3; ++i) shell->emit("tick", i);
    EXPECT_EQ(evalUntil("JSON.stringify(window.__ev)", R"("[0,1,2]")"), R"("[0,1,2]")");
  });
}

TEST_F(PageBridgeTest, MessagesWithoutTheLaunchTokenAreRefused) {
  runWith(echoHooks(), [&] {
    ASSERT_TRUE(waitReady());
    // What a script that learned the bridge's paths but not this launch's token could send.
    eval(R"(window.__forged = null;
            const body = JSON.stringify({type: 'call', method: 'Echo', args: ['forged']});
            Promise.all([
              fetch('velmo://app/.bridge/message', {method: 'POST', body}).then(r => r.status),
              fetch('velmo://app/.bridge/message', {method: 'POST',
                    body: JSON.stringify({type: 'call', method: 'Echo', args: ['forged'], token: 'x'})})
                .then(r => r.status),
              fetch('velmo://app/.bridge/events?x').then(r => r.status),
              fetch('velmo://app/.bridge/message').then(r => r.status),
            ]).then(s => { window.__forged = s; }); 0)");
    // A message with no token, one with a wrong token and an events request without the right one
    // give 403; a GET on the message path gives 404.
    EXPECT_EQ(evalUntil("JSON.stringify(window.__forged)", R"("[403,403,403,404]")"), R"("[403,403,403,404]")");
    eval("window.__ok = null; window.velmo.App.Echo('real').then(v => { window.__ok = v[0]; }); 0");
    EXPECT_EQ(evalUntil("window.__ok", "\"real\""), "\"real\"");
    // The page has no script message channel to the program at all.
    EXPECT_EQ(eval("typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmo)").value,
              "\"undefined\"");
    std::lock_guard lock(mu);
    // Status codes alone wouldn't show whether a refused call had run, so the log is counted. Its
    // entries are the method followed by the JSON arguments.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), R"(Echo["forged"])"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), R"(Echo["real"])"), 1);
  });
}

TEST_F(PageBridgeTest, EmbeddedFilesAreServedWithTypesAndUnknownPathsAre404) {
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    // A failed fetch becomes the text 'failed', so Promise.all resolves either way and the
    // comparison shows which address went wrong.
    eval(R"(window.__f = null;
            const probe = (url) => fetch(url).then(r => r.status + ' ' + r.headers.get('content-type'),
                                                   e => 'failed');
            Promise.all(['velmo://app/index.html', 'velmo://app/no/such.js']
                          .map(probe)).then(rs => { window.__f = rs; }); 0)");
    const std::string want = R"("[\"200 text/html; charset=utf-8\",\"404 text/plain; charset=utf-8\"]")";
    EXPECT_EQ(evalUntil("JSON.stringify(window.__f)", want), want);
    EXPECT_EQ(eval("window.isSecureContext").value, "true");
  });
}

TEST_F(PageBridgeTest, LifecycleOrderAndCloseVeto) {
  std::mutex logMu;
  std::vector<std::string> log;
  auto note = [&](const std::string& s) {
    std::lock_guard lock(logMu);
    log.push_back(s);
  };
  std::atomic<int> closes{0};
  std::atomic<bool> shutDown{false};
  ShellHooks hooks;
  hooks.startup = [&](ShellContext* ctx) {
    EXPECT_EQ(ctx, shell.get());
    note("startup");
  };
  hooks.domReady = [&] { note("domReady"); };
  hooks.beforeClose = [&] {
    note("beforeClose");
    // True refuses the close. The window manager's request makes the count 1; quit() makes it 2,
    // gets false and goes on to shutdown.
    return ++closes == 1;  // the first close is vetoed
  };
  hooks.shutdown = [&] {
    note("shutdown");
    // Set after the log entry, so the wait below can't end before "shutdown" is recorded.
    shutDown = true;
  };
  runWith(hooks, [&] {
    ASSERT_TRUE(waitReady());
    // A close request from the window manager asks first.
    onUi([] {
      // Goes through onUi because GTK calls belong on the thread that runs its main loop.
      gtk_window_close(mainWindow());
      return 0;
    });
    for (int i = 0; i < 1200 && closes < 1; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(eval("1 + 1").value, "2") << "the vetoed close left the page running";
    shell->quit();
    for (int i = 0; i < 1200 && !shutDown; ++i) std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(log, (std::vector<std::string>{"startup", "domReady", "beforeClose", "beforeClose",
                                           "shutdown"}));
}

}  // namespace
}  // namespace velmo
