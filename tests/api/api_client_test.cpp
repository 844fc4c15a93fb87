// apiClient::doRequest against the dev backend over HTTPS: refusals, headers, the session rules,
// the 4 MiB cut, the proxy rule and the check-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api_fixture.h"
#include "build_settings.h"
#include "connect_proxy.h"
#include "store/settings_json_util.h"

namespace velmo {
namespace {

using ApiClientTest = BackendFixture;
using namespace std::chrono_literals;

// Header names are compared without regard to case. A missing header gives "<absent>", so a test
// can tell it from one sent with an empty value.
std::string header(const Json& request, const std::string& name) {
  for (auto& [k, v] : request["headers"].items()) {
    std::string lk = k, ln = name;
    for (auto& c : lk) c = static_cast<char>(std::tolower(c));
    for (auto& c : ln) c = static_cast<char>(std::tolower(c));
    if (lk == ln) return v.get<std::string>();
  }
  return "<absent>";
}

// The cases also fix how wide the rules are. ".." is refused anywhere, even inside a name or in
// the query string, and "admin" is refused as a bare prefix, so "administrators" falls under it
// too. HEAD with a broken body must report the unsupported method, which means the method is
// judged before the body.
TEST_F(ApiClientTest, RefusesWithoutSendingAnything) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* error;
  } cases[] = {
      {"HEAD", "/api/v1/config", "", kErrUnsupported},
      {"OPTIONS", "/api/v1/config", "", kErrUnsupported},
      {"TRACE", "/api/v1/config", "", kErrUnsupported},
      {"GET", "/api/v1", "", kErrUnsupported},
      {"GET", "/api/v2/config", "", kErrUnsupported},
      {"GET", "api/v1/config", "", kErrUnsupported},
      {"GET", "/api/v1/../v2/x", "", kErrUnsupported},
      {"GET", "/api/v1/a..b", "", kErrUnsupported},
      {"GET", "/api/v1/config?x=..", "", kErrUnsupported},
      {"GET", "/api/v1/admin", "", kErrUnsupported},
      {"GET", "/api/v1/administrators", "", kErrUnsupported},
      {"DELETE", "/api/v1/admin/users/1", "", kErrUnsupported},
      {"POST", "/api/v1/feedback", "{", kErrBadBody},
      {"POST", "/api/v1/feedback", "{\"a\":1} x", kErrBadBody},
      {"HEAD", "/api/v1/config", "{", kErrUnsupported},
  };
  // Emptied here so that the zero count at the end speaks for these cases alone.
  backend().clearRequests();
  for (const auto& c : cases) {
    auto r = api_->doRequest(c.method, c.path, c.body, true);
    // A refusal is an error result, not an answer with a status, so there is no r->status to look
    // at.
    ASSERT_FALSE(r) << c.method << " " << c.path;
    EXPECT_EQ(r.error(), c.error) << c.method << " " << c.path;
  }
  EXPECT_EQ(backend().requests().size(), 0u);
}

// The method goes in as "get" and must arrive as "GET". Auth is requested although nobody is
// signed in, which must leave the Authorization header out rather than send an empty one.
TEST_F(ApiClientTest, SendsTheFixedHeadersAndNoContentTypeWithoutABody) {
  // The client was already built in SetUp, so the id has to be read from the store when the
  // request is made.
  store_->Update([](Settings& s) { s.DeviceID = "dev-abc"; });
  backend().clearRequests();
  auto r = api_->doRequest("get", "/api/v1/config", "", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.is_object());
  Json log = backend().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(header(log[0], "Accept"), "application/json");
  EXPECT_EQ(header(log[0], "User-Agent"), "Velmo-Linux/1.2.94");
  EXPECT_EQ(header(log[0], "X-Device-Id"), "dev-abc");
  EXPECT_EQ(header(log[0], "Content-Type"), "<absent>");
  EXPECT_EQ(header(log[0], "Authorization"), "<absent>") << "signed out: no token to send";

  backend().clearRequests();
  const std::string body = R"({"content":"你好","contact":""})";
  r = api_->doRequest("POST", "/api/v1/feedback", body, false);
  ASSERT_TRUE(r);
  log = backend().requests();
  EXPECT_EQ(header(log[0], "Content-Type"), "application/json; charset=utf-8");
  // The body has to arrive exactly as given, non-ASCII text included; parsing and writing it again
  // could change its bytes.
  EXPECT_EQ(log[0]["body"], body);

  // An empty POST carries no Content-Type either.
  backend().clearRequests();
  (void)api_->doRequest("POST", "/api/v1/auth/logout", "", false);
  EXPECT_EQ(header(backend().requests()[0], "Content-Type"), "<absent>");
}

// signIn() has already registered the user and stored a session, and it resets userEvents_ to 0.
// The single user event counted below therefore belongs to the login. The client moves the token
// and its expiry into the store and leaves the page a body with "user" as its one member.
TEST_F(ApiClientTest, SignInKeepsTheTokenFromThePage) {
  signIn("lena");
  auto r = api_->doRequest("POST", "/api/v1/auth/login", R"({"username":"lena","password":"secret12"})", false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  ASSERT_TRUE(r->body.is_object());
  EXPECT_EQ(r->body.size(), 1u);
  EXPECT_EQ(r->body["user"]["username"], "lena");
  // Searching the whole serialised answer catches the word at any depth and in any key, which the
  // size check above cannot do.
  EXPECT_EQ(toJson(*r).dump().find("token"), std::string::npos);
  Settings s = store_->Get();
  EXPECT_EQ(s.Token.size(), 64u);
  EXPECT_FALSE(s.TokenExpires.empty());
  EXPECT_EQ(rawJsonValue(s.User)["username"], "lena");
  EXPECT_EQ(userEvents_, 1);
  EXPECT_EQ(rawJsonValue(lastUser_)["username"], "lena");
  EXPECT_EQ(settingsBytes().find(s.Token), std::string::npos) << "the token is protected on disk";

  backend().clearRequests();
  auto me = api_->doRequest("GET", "/api/v1/me", "", true);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  // The token taken from the store must be the one sent, which ties the saved session to the next
  // authorised request.
  EXPECT_EQ(header(backend().requests()[0], "Authorization"), "Bearer " + s.Token);
}

// Both 401 answers here belong to requests made with auth off. The client may end the session only
// when the rejected request carried its token; otherwise a mistyped password would sign the user
// out.
TEST_F(ApiClientTest, FailedSignInAndTokenlessRejectionsLeaveTheSession) {
  signIn("mona");
  Settings before = store_->Get();
  auto r = api_->doRequest("POST", "/api/v1/auth/login", R"({"username":"mona","password":"wrong12"})", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body["message"], "用户名或密码错误");
  EXPECT_EQ(store_->Get().Token, before.Token);
  EXPECT_EQ(logouts_, 0);

  // A 401 to a request that carried no token changes nothing either.
  auto anon = api_->doRequest("GET", "/api/v1/me", "", false);
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  EXPECT_EQ(store_->Get().Token, before.Token);
  EXPECT_EQ(logouts_, 0);
}

// The auth flag means "send the token if there is one": with an empty store the request still goes
// out, and its 401 must not raise a logout event.
TEST_F(ApiClientTest, AuthWhileSignedOutSendsNoTokenAndKeepsState) {
  auto r = api_->doRequest("GET", "/api/v1/me", "", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(logouts_, 0);
  // The newest log entry is the request just made, so the log need not be cleared first.
  EXPECT_EQ(header(backend().requests().back(), "Authorization"), "<absent>");
}

// Tokens are expired on the server only, so the stored one still looks valid locally and is sent.
// The 401 to it clears token, expiry and user together and raises one logout event, while the
// caller still receives the answer with its error body.
TEST_F(ApiClientTest, RejectedTokenClearsTheSession) {
  signIn("nina");
  backend().control("/control/expire-tokens", Json::object());
  auto r = api_->doRequest("GET", "/api/v1/me", "", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body["error"], "unauthorized");
  Settings s = store_->Get();
  EXPECT_TRUE(s.Token.empty());
  EXPECT_TRUE(s.TokenExpires.empty());
  EXPECT_TRUE(s.User.empty());
  EXPECT_EQ(logouts_, 1);
}

TEST_F(ApiClientTest, LocallyExpiredTokenIsNotSent) {
  signIn("olga");
  // A past expiry makes the client leave the token out. The 401 that follows then answers a
  // tokenless request, so the session stays.
  store_->Update([](Settings& s) { s.TokenExpires = "2001-01-01T00:00:00Z"; });
  auto r = api_->doRequest("GET", "/api/v1/me", "", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(header(backend().requests().back(), "Authorization"), "<absent>");
  EXPECT_FALSE(store_->Get().Token.empty()) << "the stale token stays until the next sign-in";
  EXPECT_EQ(logouts_, 0);
}

// Any answer from the server ends the session, even a 500, but a request that got no answer leaves
// it alone.
TEST_F(ApiClientTest, LogoutClearsEvenOnServerErrorButNotOnTransportFailure) {
  signIn("petra");
  // This client shares the store and the logout counter with api_, so a wrong clearing through it
  // would show in both checks below.
  auto offline = offlineClient();
  auto failed = offline->doRequest("POST", "/api/v1/auth/logout", "", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kErrNetwork);
  EXPECT_FALSE(store_->Get().Token.empty());
  EXPECT_EQ(logouts_, 0);

  forceAnswer({{"path", "/api/v1/auth/logout"}, {"status", 500}, {"body", "oops"}});
  auto r = api_->doRequest("POST", "/api/v1/auth/logout", "", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // "oops" is not JSON, so the body is null while the status is still passed on.
  EXPECT_TRUE(r->body.is_null());
  EXPECT_TRUE(store_->Get().Token.empty());
  EXPECT_EQ(logouts_, 1) << "one session event per clearing";
}

// The event count follows the three requests: 1 after the PATCH, still 1 after the path with a
// query, and 2 after the unreadable profile.
TEST_F(ApiClientTest, ProfileReadsAndEditsRefreshTheStoredUser) {
  signIn("quinn");
  auto r = api_->doRequest("PATCH", "/api/v1/me", R"({"nickname":"Q","email":""})", true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(rawJsonValue(store_->Get().User)["nickname"], "Q");
  EXPECT_EQ(userEvents_, 1);

  // Exact path matches only: a trailing slash or a query string is not the profile.
  auto other = api_->doRequest("GET", "/api/v1/me?x=1", "", true);
  ASSERT_TRUE(other);
  EXPECT_EQ(userEvents_, 1);

  // A 200 from the profile path counts as a profile even when its body cannot be parsed: the
  // stored user is emptied and the event still fires.
  forceAnswer({{"path", "/api/v1/me"}, {"method", "GET"}, {"status", 200}, {"body", "<html>"}, {"times", 1}});
  auto broken = api_->doRequest("GET", "/api/v1/me", "", true);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 200);
  EXPECT_TRUE(broken->body.is_null());
  EXPECT_TRUE(store_->Get().User.empty());
  EXPECT_EQ(userEvents_, 2);
  EXPECT_TRUE(lastUser_.empty()) << "the page receives a null user";
}

// A wrong password is answered with 403, which says nothing about the token, so the session
// survives. Only the successful deletion clears it and raises the one logout event.
TEST_F(ApiClientTest, AccountDeletionClearsTheSession) {
  signIn("rosa");
  auto wrong = api_->doRequest("DELETE", "/api/v1/me", R"({"password":"nope123"})", true);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_FALSE(store_->Get().Token.empty());
  auto r = api_->doRequest("DELETE", "/api/v1/me", R"({"password":"secret12"})", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(store_->Get().Token.empty());
  EXPECT_EQ(logouts_, 1);
}

TEST_F(ApiClientTest, BodiesAreCutAtFourMebibytes) {
  // The limit is 4 << 20 = 4194304 bytes, and this answer is 1000 bytes over it. That is no
  // transport error: the status stays 200 and only the body becomes null.
  forceAnswer({{"path", "/api/v1/announcements"}, {"oversize_bytes", (4 << 20) + 1000}, {"times", 1}});
  auto big = api_->doRequest("GET", "/api/v1/announcements", "", false);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->status, 200);
  EXPECT_TRUE(big->body.is_null());

  forceAnswer({{"path", "/api/v1/announcements"}, {"oversize_bytes", 4 << 20}, {"times", 1}});
  auto exact = api_->doRequest("GET", "/api/v1/announcements", "", false);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->body.is_object()) << "exactly 4 MiB is read whole";
}

TEST_F(ApiClientTest, AbsurdlyDeepAnswersAreNotJson) {
  // These are 400000 bytes of well-formed JSON, far below the size limit, so it is the nesting
  // depth alone that gets the answer refused.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Set before signIn() without harm: registering uses another path, so the single forced answer
  // is still there for the profile request.
  forceAnswer({{"path", "/api/v1/me"}, {"status", 200}, {"body", deep}, {"times", 1}});
  signIn("uma");
  auto r = api_->doRequest("GET", "/api/v1/me", "", true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.is_null());
  // A profile that is too deep is treated like an unreadable one, and the stored user is emptied.
  EXPECT_TRUE(store_->Get().User.empty());
  // The real nesting is 100. The five opening brackets inside the string must not be added to it.
  forceAnswer({{"path", "/api/v1/announcements"}, {"status", 200},
               {"body", std::string(100, '[') + "\"[[[{{\"" + std::string(100, ']')}, {"times", 1}});
  auto ok = api_->doRequest("GET", "/api/v1/announcements", "", false);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->body.is_array()) << "brackets inside strings do not count";
}

TEST_F(ApiClientTest, TravelsThroughTheTunnelPortOnlyWhileItIsSet) {
  // The proxy records the targets it was asked for, which shows whether a request passed through
  // it. The environment variables point at a port where nothing listens, so a client that obeyed
  // them would fail.
  testing::ConnectProxy proxy;
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  auto direct = api_->doRequest("GET", "/api/v1/config", "", false);
  EXPECT_TRUE(direct) << "environment proxies are ignored";
  EXPECT_TRUE(proxy.targets().empty());

  // The client asks for the port through a callback, so the same client changes its route between
  // requests without being rebuilt.
  proxyPort_ = proxy.port();
  auto via = api_->doRequest("GET", "/api/v1/config", "", false);
  ASSERT_TRUE(via) << via.error();
  EXPECT_EQ(via->status, 200);
  ASSERT_EQ(proxy.targets().size(), 1u);
  // The proxy is asked for the backend's own host and port.
  EXPECT_EQ(proxy.targets()[0], "127.0.0.1:" + std::to_string(backend().apiPort()));

  proxyPort_ = 0;  // "connecting": the port is 0 again
  EXPECT_TRUE(api_->doRequest("GET", "/api/v1/config", "", false));
  // Still one target: the third request succeeded without the proxy.
  EXPECT_EQ(proxy.targets().size(), 1u);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
}

TEST_F(ApiClientTest, ProxyFailureIsANetworkError) {
  testing::ConnectProxy proxy;
  proxyPort_ = proxy.port();
  // The proxy itself is running, but nothing listens at the address behind it. The caller gets the
  // same error as for a failed direct connection.
  auto r = makeClient("https://127.0.0.1:1")->doRequest("GET", "/api/v1/config", "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrNetwork);
}

// A backend that accepts connections and never says a word.
class SilentPeer {
 public:
  // Listening is enough: the kernel completes connections from the backlog although accept() is
  // never called, so a client connects and then waits for a TLS reply. The backlog of 64 leaves
  // ample room for the five requests of the test below.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address holds port 0, so bind() picks a free port and getsockname() reads it back. If a
    // step fails, port_ stays 0, which the test checks before going on.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentPeer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ApiClientTest, EndOfLifeAbandonsRequestsInFlight) {
  SilentPeer peer;
  ASSERT_GT(peer.port(), 0);
  auto client = makeClient("https://127.0.0.1:" + std::to_string(peer.port()));
  auto life = Context::background();
  // Set before the threads start, so that each request runs under this context.
  client->setLife(life);
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  // The threads only count failures; the expectations are checked after the joins. The joins also
  // keep the captured locals alive for as long as they are used.
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto r = client->doRequest("GET", "/api/v1/config", "", false);
      if (!r && r.error() == kErrNetwork) ++failed;
    });
  }
  // checkIn() reports no result here; that its thread can be joined in time is the check.
  std::thread checkIn([&] { client->checkIn(); });
  // Gives the five requests time to get in flight. Cancelled earlier, they could be refused before
  // sending, and the abort would go untested.
  std::this_thread::sleep_for(300ms);
  // Taken before the cancel and compared after all joins, so the 10 s bound covers the slowest of
  // the five.
  auto cancelledAt = std::chrono::steady_clock::now();
  life->cancel();
  for (auto& t : callers) t.join();
  checkIn.join();
  // curl's own limit is 40 s; the progress check answers within about a second.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 10s);
  EXPECT_EQ(failed.load(), 4);
  // After the end, nothing is sent at all.
  auto r = client->doRequest("GET", "/api/v1/config", "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrNetwork);
}

TEST_F(ApiClientTest, UntrustedCertificateIsRefused) {
  ::unsetenv("VELMO_EXTRA_CA");
  // The client is built while the extra CA is unset, and the variable is back before the request.
  // The refusal therefore also shows that the trusted certificates are settled when a client is
  // made, not when it sends.
  auto strict = makeClient(backend().apiBase());
  ::setenv("VELMO_EXTRA_CA", backend().caFile().c_str(), 1);
  auto r = strict->doRequest("GET", "/api/v1/config", "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrNetwork);
}

TEST_F(ApiClientTest, CheckInSendsSortedKeysWithTheToken) {
  signIn("sara");
  store_->Update([](Settings& s) { s.DeviceID = "dev-42"; });
  backend().clearRequests();
  api_->checkIn();
  Json log = backend().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/v1/devices/checkin");
  // rfind with position 0 looks only at the start of the text, so 0 means "begins with" this
  // prefix.
  EXPECT_EQ(header(log[0], "Authorization").rfind("Bearer ", 0), 0u);
  std::string body = log[0]["body"];
  // The order is checked on the raw text, since a parsed object need not keep the order in which
  // the keys were sent.
  std::vector<size_t> at;
  for (const char* k : {"app_version", "brand", "device_id", "locale", "model", "os_version", "platform"}) {
    at.push_back(body.find(std::string("\"") + k + "\""));
    EXPECT_NE(at.back(), std::string::npos) << k;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << body;
  Json parsed = parseJson(body).value();
  EXPECT_EQ(parsed["platform"], "linux");
  EXPECT_EQ(parsed["app_version"], "1.2.94");
  EXPECT_EQ(parsed["device_id"], "dev-42");
  // Every value has to be a string, with no numbers or nulls among them.
  for (auto& [k, v] : parsed.items()) EXPECT_TRUE(v.is_string()) << k;
  Json devices = backend().call("GET", "/control/devices");
  ASSERT_FALSE(devices.empty());
}

// All threads share one client, so this covers its use without outside locking. 8 threads with 4
// requests each make 32, and a single failed or unreadable answer lowers the count.
TEST_F(ApiClientTest, ServesManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 4; ++j) {
        auto r = api_->doRequest("GET", "/api/v1/config", "", false);
        if (r && r->status == 200 && r->body.is_object()) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 32);
}

}  // namespace
}  // namespace velmo
