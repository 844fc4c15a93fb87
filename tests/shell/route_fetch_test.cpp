// The line list's country fetch as the web view makes it: from the app's own scheme to the route
// service on another origin, which only works when the service's CORS answer suits WebKit.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "shell_harness.h"
#include "test_support/dev_backend.h"
#include "test_support/tcp_listeners.h"

namespace velmo {
namespace {

class RouteFetchTest : public ShellHarness {};

TEST_F(RouteFetchTest, CountriesArriveAcrossOriginsFromTheAppScheme) {
  testing::DevBackend backend(tmp.path("backend"));
  ASSERT_TRUE(backend.ok());
  backend.control("/control/route", Json{{"countries", Json::array({Json{{"country", "JP"}, {"status", "ok"}},
                                                                    Json{{"country", "US"}, {"status", "busy"}}})}});
  backend.clearRequests();
  const std::string cert = tmp.path("backend/server.pem");
  const std::string url = "https://127.0.0.1:" + std::to_string(backend.routePort()) + "/api/route/info";

  runWith(ShellHooks{}, [&] {
    ASSERT_TRUE(waitReady());
    // The dev service's certificate comes from a test CA; a real route host has a public one.
    bool trusted = onUi([&] {
      GTlsCertificate* c = g_tls_certificate_new_from_file(cert.c_str(), nullptr);
      if (!c) return false;
      webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(mainWebView()), c, "127.0.0.1");
      g_object_unref(c);
      return true;
    });
    ASSERT_TRUE(trusted);
    // The same request the page makes for its route-service list.
    ScriptResult started = eval(
        "window.__route = null;"
        "fetch('" + url + "', { cache: 'no-store', referrerPolicy: 'no-referrer' })"
        ".then(r => r.json()).then(j => { window.__route = j.countries.map(c => c.country + ':' + c.status).join(','); })"
        ".catch(e => { window.__route = 'failed: ' + e; }); true");
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_EQ(evalUntil("window.__route", "\"JP:ok,US:busy\""), "\"JP:ok,US:busy\"");
  });

  // It really was a cross-origin request from the app's scheme.
  bool sawOrigin = false;
  for (const Json& r : backend.requests()) {
    if (r.value("path", "") != "/api/route/info") continue;
    const Json& headers = r.value("headers", Json::object());
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (it.key() == "Origin" || it.key() == "origin") sawOrigin = it->is_string() && it->get<std::string>() == "velmo://app";
    }
  }
  EXPECT_TRUE(sawOrigin) << dumpJson(backend.requests());
}

// A dev build hands the shell its extra CA: the page's media from the API port and its route
// list then load without anything trusted by hand. Gives "image:W,route:R" as the page saw them.
class DevTrustTest : public ShellHarness {
 protected:
  std::string mediaAndRoute(const testing::DevBackend& backend, const std::string& ca) {
    const std::string api = "https://127.0.0.1:" + std::to_string(backend.apiPort());
    const std::string route = "127.0.0.1:" + std::to_string(backend.routePort());
    options.extraCAFile = ca;
    options.extraCAAddresses = {api, route};
    std::string got;
    runWith(ShellHooks{}, [&] {
      ASSERT_TRUE(waitReady());
      ScriptResult started = eval(
          "window.__got = {};"
          "(() => { const i = new Image(); i.referrerPolicy = 'no-referrer';"
          "  i.onload = () => { window.__got.image = 'image:' + i.naturalWidth; };"
          "  i.onerror = () => { window.__got.image = 'image:failed'; };"
          "  i.src = '" + api + "/media/welcome.svg'; })();"
          "fetch('https://" + route + "/api/route/info', { cache: 'no-store' })"
          "  .then(r => { window.__got.route = r.ok ? 'route:ok' : 'route:' + r.status; })"
          "  .catch(() => { window.__got.route = 'route:failed'; }); true");
      ASSERT_TRUE(started.ok) << started.value;
      // Until both have answered, one way or the other.
      for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        ScriptResult r = eval("window.__got.image && window.__got.route ? window.__got.image + ',' + window.__got.route : ''");
        got = r.ok ? r.value : "error: " + r.value;
        if (got != "\"\"") break;
        std::this_thread::sleep_for(50ms);
      }
    });
    return got;
  }
};

TEST_F(DevTrustTest, TheDevCAServesTheMediaAndTheRouteList) {
  testing::DevBackend backend(tmp.path("backend"));
  ASSERT_TRUE(backend.ok());
  EXPECT_EQ(mediaAndRoute(backend, backend.caFile()), "\"image:640,route:ok\"");
}

TEST_F(DevTrustTest, ACANotSigningTheServerTrustsNothing) {
  testing::DevBackend backend(tmp.path("backend"));
  ASSERT_TRUE(backend.ok());
  // Another dev backend's CA: a real CA, but not the one that signed this server.
  testing::DevBackend other(tmp.path("other"));
  ASSERT_TRUE(other.ok());
  ASSERT_NE(other.caFile(), backend.caFile());
  EXPECT_EQ(mediaAndRoute(backend, other.caFile()), "\"image:failed,route:failed\"");
}

// The dev backend is probed while the page loads, not before: the page runs and calls meanwhile,
// and what it fetches with its first answer finds the backend trusted. The first address is a
// server that takes the TLS connection and says nothing until the page has run, so the probe is
// still waiting on it then; when the probe came first the page could run only after it gave up.
TEST_F(DevTrustTest, ThePageRunsWhileTheBackendIsProbedAndItsAnswersWaitForTheTrust) {
  testing::DevBackend backend(tmp.path("backend"));
  ASSERT_TRUE(backend.ok());
  const std::string api = "https://127.0.0.1:" + std::to_string(backend.apiPort());

  std::atomic<bool> pageRan{false};
  httplib::Server marker;
  marker.Get("/ran", [&](const httplib::Request&, httplib::Response& res) {
    pageRan = true;
    res.set_content("", "text/plain");
  });
  const int markerPort = marker.bind_to_any_port("127.0.0.1");
  ASSERT_GT(markerPort, 0);
  std::thread serving([&] { marker.listen_after_bind(); });

  int silentPort = 0;
  int listener = testing::listenOnLoopback(4, silentPort);
  ASSERT_GE(listener, 0);
  std::atomic<bool> heldWhenPageRan{false};
  std::thread silent([&] {
    pollfd a{listener, POLLIN, 0};
    if (::poll(&a, 1, 60000) != 1) return;
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    // Bounded: 1200 looks of 50 ms. Reads and drops the handshake; a read of 0 is the prober
    // giving up.
    for (int i = 0; i < 1200; ++i) {
      if (pageRan) {
        heldWhenPageRan = true;
        break;
      }
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char buf[4096];
        if (::recv(conn, buf, sizeof buf, 0) <= 0) break;
      }
    }
    ::close(conn);
  });

  const std::string page =
      "<!doctype html><img src=\"http://127.0.0.1:" + std::to_string(markerPort) + "/ran\"><script>"
      "window.__img = null;"
      "velmo.App.Init().then(() => { const i = new Image(); i.referrerPolicy = 'no-referrer';"
      "  i.onload = () => { window.__img = 'image:' + i.naturalWidth; };"
      "  i.onerror = () => { window.__img = 'image:failed'; };"
      "  i.src = '" + api + "/media/welcome.svg'; });"
      "</script>";
  const embedded::File files[] = {{"index.html", page}};
  options.assets = files;
  options.extraCAFile = backend.caFile();
  options.extraCAAddresses = {"127.0.0.1:" + std::to_string(silentPort), api};
  ShellHooks hooks;
  hooks.call = [](const std::string&, const OrderedJson&, std::function<void(BridgeReply)> done) {
    done(BridgeReply{true, OrderedJson("ok"), ""});
  };
  runWith(std::move(hooks), [&] {
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(evalUntil("window.__img", "\"image:640\""), "\"image:640\"");
  });
  marker.stop();
  serving.join();
  silent.join();
  ::close(listener);
  EXPECT_TRUE(heldWhenPageRan) << "the page ran only after the probe of the backend had ended";
}

}  // namespace
}  // namespace velmo
