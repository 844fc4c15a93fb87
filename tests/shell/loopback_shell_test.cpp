/*
 * Starts a real loopback shell and drives it over HTTP, mostly with httplib, and with raw sockets
 * where the client must misbehave or come from another address. The fixture ties the shell's call
 * hook to a Bridge with three small methods, so a POST to /bridge/call passes the token, Host and
 * Origin checks, runs in the bridge and returns as JSON, while events leave through
 * /bridge/events. The shell must be started before its port and token are used, and TearDown
 * closes it and expects a single shutdown. The last test runs the whole entry function with stdout
 * captured.
 */
#include "shell/loopback_shell.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <regex>
#include <thread>

#include "shell/bridge.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

const embedded::File kAssets[] = {
    {"index.html", "<!doctype html><html><head><title>t</title></head><body>hi</body></html>"},
    {"css/app.css", "body{color:red}"},
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge.bind("Echo", std::function<std::string(std::string)>([](std::string s) { return s; }));
    bridge.bind("Fail", std::function<Status()>([] { return Status(makeError("代理类型只能是 HTTP 或 SOCKS5")); }));
    // Burst reaches the shell through ctx, which the startup hook has filled by the time start()
    // returns. The call runs on another thread while the test waits in Post, so the pointer is
    // atomic.
    bridge.bind("Burst", std::function<void(int)>([this](int n) {
                  for (int i = 0; i < n; ++i) ctx.load()->emit("tick", OrderedJson{{"i", i}});
                }));
    ShellHooks hooks;
    hooks.startup = [this](ShellContext* c) { ctx = c; };
    hooks.domReady = [this] { ++readyCount; };
    hooks.windowChanged = [this] { ++windowReports; };
    hooks.shutdown = [this] { ++shutdownCount; };
    hooks.call = [this](const std::string& m, const OrderedJson& a,
                        std::function<void(BridgeReply)> done) { bridge.call(m, a, std::move(done)); };
    LoopbackOptions opt;
    opt.assets = kAssets;
    shell = std::make_unique<LoopbackShell>(opt, hooks);
    // A fatal failure here skips the test body but still runs TearDown, so the shell has to be
    // created before the first ASSERT.
    ASSERT_TRUE(shell->start().ok());
    ASSERT_GT(shell->port(), 0);
    ASSERT_EQ(shell->token().size(), 32u);
    host = "127.0.0.1:" + std::to_string(shell->port());
  }
  void TearDown() override {
    shell->close();
    EXPECT_EQ(shutdownCount.load(), 1);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", shell->port());
    c.set_read_timeout(30, 0);
    c.set_connection_timeout(30, 0);
    return c;
  }
  httplib::Headers auth(httplib::Headers h = {}) {
    h.emplace("X-Velmo-Token", shell->token());
    return h;
  }
  // Posts a call with the right token and returns the parsed body. EXPECT is used because ASSERT
  // can't leave a function that returns a value; a failed request or unreadable JSON gives a null
  // value, and the caller's own checks then fail. `wantStatus` admits calls that are meant to be
  // refused.
  OrderedJson callOk(const std::string& body, int wantStatus = 200) {
    auto c = client();
    auto res = c.Post("/bridge/call", auth(), body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, wantStatus) << res->body;
    return parseOrderedJson(res->body).value_or(OrderedJson());
  }

  Bridge bridge;
  std::atomic<ShellContext*> ctx{nullptr};
  std::atomic<int> readyCount{0}, shutdownCount{0}, windowReports{0};
  // Declared after the bridge and the counters so that it is destroyed before them, since its
  // hooks use those members.
  std::unique_ptr<LoopbackShell> shell;
  std::string host;
};

TEST_F(LoopbackTest, StartupHookGetsTheShellAndAddressHasTheToken) {
  EXPECT_EQ(ctx.load(), shell.get());
  EXPECT_EQ(shell->address(),
            "http://127.0.0.1:" + std::to_string(shell->port()) + "/?token=" + shell->token());
  EXPECT_TRUE(std::regex_match(shell->token(), std::regex("[0-9a-f]{32}")));
}

TEST_F(LoopbackTest, AnswersCallsWithResultOrError) {
  auto r = callOk(R"({"method":"Echo","args":["你好"]})");
  EXPECT_EQ(dumpJson(r, -1, false), R"({"result":"你好"})");
  r = callOk(R"({"method":"Fail","args":[]})");
  EXPECT_EQ(r, OrderedJson({{"error", "代理类型只能是 HTTP 或 SOCKS5"}}));
  r = callOk(R"({"method":"Fail"})");  // args may be left out when there are none
  EXPECT_EQ(r["error"], "代理类型只能是 HTTP 或 SOCKS5");
  // An error from a method or from the bridge is still an HTTP 200 with an "error" member; 400 is
  // for a body that can't be read as a call, like the last two here.
  r = callOk(R"({"method":"Echo","args":[1]})");
  EXPECT_EQ(r["error"], "Echo: argument 1 must be a string");
  r = callOk(R"({"method":"Nope","args":[]})");
  EXPECT_EQ(r["error"], "unknown method: Nope");
  r = callOk(R"({"method":1})", 400);
  EXPECT_EQ(r["error"], "method must be a string");
  r = callOk("not json", 400);
  EXPECT_TRUE(r.contains("error"));
}

TEST_F(LoopbackTest, DeepArgumentsAreRefusedAndTheShellLivesOn) {
  // 100,000 levels: about 195 KiB, well under the body limit.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The call after this one shows that the process survived: unbounded recursion over 100,000
  // levels could exhaust the stack.
  auto r = callOk(R"({"method":"Echo","args":[)" + deep + "]}", 400);
  EXPECT_EQ(r["error"], kNestedTooDeeply);
  r = callOk(R"({"method":"Echo","args":["still here"]})");
  EXPECT_EQ(r["result"], "still here");
}

TEST_F(LoopbackTest, RefusesWithoutTheToken) {
  auto c = client();
  const std::string body = R"({"method":"Echo","args":["x"]})";
  auto res = c.Post("/bridge/call", body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = c.Post("/bridge/call", {{"X-Velmo-Token", std::string(32, '0')}}, body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // The right token with one character appended, 33 in all, must fail too, so comparing a prefix
  // is not enough.
  res = c.Post("/bridge/call", {{"X-Velmo-Token", shell->token() + "0"}}, body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // Page, assets, bridge script and event stream all need the token, and a refusal must not reveal
  // it in its body.
  for (const char* path : {"/", "/css/app.css", "/velmo-bridge.js", "/bridge/events"}) {
    res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_EQ(res->body.find(shell->token()), std::string::npos);
  }
  res = c.Get("/?token=wrong");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(LoopbackTest, PageLoadWithTokenSetsCookieAndInjectsBridge) {
  auto c = client();
  auto res = c.Get("/?token=" + shell->token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The script tag goes directly after the opening head tag, so the bridge is loaded before any
  // script that the page itself places further down.
  EXPECT_NE(res->body.find("<head>\n<script src=\"/velmo-bridge.js\"></script>"),
            std::string::npos);
  std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Cuts off the attributes to leave name=value. The port is part of the name because cookies are
  // shared between the ports of one host; two shells would otherwise overwrite each other's.
  std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(pair, "velmo_token_" + std::to_string(shell->port()) + "=" + shell->token());

  // The other cookie in front checks that the token is found past the start of the header.
  httplib::Headers withCookie{{"Cookie", "other=1; " + pair}};
  res = c.Get("/css/app.css", withCookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "body{color:red}");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/css; charset=utf-8");
  res = c.Get("/velmo-bridge.js", withCookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("\"" + shell->token() + "\""), std::string::npos);
  EXPECT_NE(res->body.find("window.velmo"), std::string::npos);
  res = c.Get("/missing.js", withCookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  // The page announces itself once its event stream is open.
  res = c.Post("/bridge/ready", withCookie, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(readyCount.load(), 1);
}

TEST_F(LoopbackTest, RefusesForeignHostOrOrigin) {
  auto c = client();
  const std::string body = R"({"method":"Echo","args":["x"]})";
  const std::string port = std::to_string(shell->port());
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "https://127.0.0.1:" + port}}, 403},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Host", "localhost:" + port}, {"Origin", "http://127.0.0.1:" + port}}, 403},
      {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
  };
  for (const auto& tc : cases) {
    auto res = c.Post("/bridge/call", auth(tc.headers), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << dumpJson(OrderedJson(tc.headers));
    if (tc.status == 200) {
      EXPECT_EQ(res->body, R"({"result":"x"})");
    }
  }
}

// A local address that is not loopback, for a peer the shell must refuse.
std::optional<sockaddr_in> nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<sockaddr_in> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) != 127) found = *a;
  }
  freeifaddrs(list);
  return found;
}

TEST_F(LoopbackTest, RefusesNonLoopbackPeer) {
  auto local = nonLoopbackAddress();
  if (!local) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in src = *local;
  src.sin_port = 0;
  // Binding to the machine's other address before connecting makes the server see that one as its
  // peer, though the destination is still loopback. Token and Host are right, so the peer address
  // is left as the reason for the 403.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(shell->port()));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0) << strerror(errno);
  std::string body = R"({"method":"Echo","args":["x"]})";
  std::string req = "POST /bridge/call HTTP/1.1\r\nHost: " + host + "\r\nX-Velmo-Token: " +
                    shell->token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[4096];
  timeval tv{30, 0};
  // Bounds each recv to 30 s, so a server that neither answers nor closes can't hang the test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
  EXPECT_EQ(answer.find("\"result\""), std::string::npos);
}

TEST(LoopbackPeer, OnlyLoopbackAddressesCount) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  // Any 127.x.x.x address counts, and so does IPv4 loopback written as an IPv4-mapped IPv6
  // address. Names are not resolved, so "localhost" is false.
  const Case cases[] = {{"127.0.0.1", true},  {"127.9.8.7", true},   {"::1", true},
                        {"::ffff:127.0.0.1", true}, {"192.0.2.2", false}, {"10.0.0.1", false},
                        {"::ffff:10.0.0.1", false}, {"fd00::2", false}, {"", false},
                        {"localhost", false}};
  for (const auto& tc : cases) EXPECT_EQ(isLoopbackPeer(tc.addr), tc.loopback) << tc.addr;
}

// Reads a server-sent event stream until `want` events have arrived.
class EventReader {
 public:
  // The thread starts in the body and not in the initializer list: thread_ is declared before the
  // mutex, condition and buffers that it uses, and those must exist first.
  EventReader(int port, const std::string& token, size_t want) : want_(want) {
    thread_ = std::thread([this, port, token] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      c.Get("/bridge/events?token=" + token, [this](const char* data, size_t len) {
        std::lock_guard<std::mutex> lock(mu_);
        // Network chunks don't follow event borders, so text is kept until a blank line ends a
        // frame. An event split over two chunks still yields one frame, stored without its blank
        // line.
        buffer_.append(data, len);
        // Looked for before frames are cut out, because the loop below removes the opening comment
        // from the buffer.
        if (buffer_.find(": open") != std::string::npos) opened_ = true;
        size_t at;
        while ((at = buffer_.find("\n\n")) != std::string::npos) {
          std::string frame = buffer_.substr(0, at);
          buffer_.erase(0, at + 2);
          if (frame.rfind("event: ", 0) == 0) frames_.push_back(frame);
        }
        cv_.notify_all();
        // False makes httplib end the request once enough events are in. Get also returns when the
        // shell closes the stream or the connection fails; finished_ then wakes the waiters.
        return frames_.size() < want_;
      });
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
      cv_.notify_all();
    });
  }
  // Blocks until the request ends, so a reader still short of its events holds the test until its
  // stream is closed or the read times out.
  ~EventReader() {
    if (thread_.joinable()) thread_.join();
  }
  bool waitOpen() {
    std::unique_lock<std::mutex> lock(mu_);
    // finished_ is part of the condition so that a refused stream ends the wait at once; the
    // result is then false.
    return cv_.wait_for(lock, 30s, [&] { return opened_ || finished_; }) && opened_;
  }
  std::vector<std::string> waitAll() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return frames_.size() >= want_ || finished_; });
    return frames_;
  }

 private:
  size_t want_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  std::vector<std::string> frames_;
  bool opened_ = false;
  bool finished_ = false;
};

TEST_F(LoopbackTest, StreamsEventsInOrder) {
  // 101 is the 100 ticks of Burst plus the one vpn-error. Both streams are open before the first
  // emit, so each reader expects the full sequence.
  EventReader a(shell->port(), shell->token(), 101);
  EventReader b(shell->port(), shell->token(), 101);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  auto r = callOk(R"({"method":"Burst","args":[100]})");
  EXPECT_TRUE(r.contains("result"));
  shell->emit("vpn-error", OrderedJson("无法启动隧道：x\ny"));
  for (auto* reader : {&a, &b}) {
    auto frames = reader->waitAll();
    ASSERT_EQ(frames.size(), 101u);
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(frames[i], "event: tick\ndata: {\"i\":" + std::to_string(i) + "}");
    }
    // JSON writes the line break inside the text as a backslash and an n, which keeps the payload
    // on one data line; a raw break would split it.
    EXPECT_EQ(frames[100], "event: vpn-error\ndata: \"无法启动隧道：x\\ny\"");
  }
}

TEST_F(LoopbackTest, EventStreamsAreCappedAndCallsStayAnswered) {
  // More streams than the server has threads: the oldest give way to the newest.
  std::vector<std::unique_ptr<EventReader>> readers;
  // Each stream is open before the next is requested, which settles their ages and so which of
  // them give way.
  for (int i = 0; i < 40; ++i) {
    readers.push_back(std::make_unique<EventReader>(shell->port(), shell->token(), 1));
    ASSERT_TRUE(readers.back()->waitOpen()) << "stream " << i;
  }
  auto r = callOk(R"({"method":"Echo","args":["still answered"]})");
  EXPECT_EQ(r["result"], "still answered");
  EXPECT_TRUE(readers.front()->waitAll().empty());  // closed, never told anything
  // This event also satisfies the other readers still connected. Their destructors join at the end
  // of the test body, before TearDown closes the shell, and would otherwise keep waiting.
  shell->emit("tick", OrderedJson{{"i", 1}});
  auto frames = readers.back()->waitAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "event: tick\ndata: {\"i\":1}");
}

TEST_F(LoopbackTest, ChunkedBodiesAreRefusedUnread) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(shell->port()));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  // The head promises an endless body; the answer comes without any of it being sent.
  std::string req = "POST /bridge/call HTTP/1.1\r\nHost: " + host + "\r\nX-Velmo-Token: " +
                    shell->token() + "\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n100000\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[4096];
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 411", 0), 0u) << answer;
  auto r = callOk(R"({"method":"Echo","args":["x"]})");
  EXPECT_EQ(r["result"], "x");
}

TEST_F(LoopbackTest, WindowStateFollowsThePage) {
  EXPECT_TRUE(shell->visible());
  EXPECT_FALSE(shell->isMinimised());
  auto c = client();
  auto res = c.Post("/bridge/window", auth(), R"({"visible":false,"focused":false})",
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_TRUE(shell->isMinimised());
  EXPECT_FALSE(shell->isForeground());
  // Each change is reported to the window watcher; the same state again is not.
  EXPECT_EQ(windowReports.load(), 1);
  res = c.Post("/bridge/window", auth(), R"({"visible":false,"focused":false})", "application/json");
  EXPECT_EQ(windowReports.load(), 1);
  res = c.Post("/bridge/window", auth(), R"({"visible":true,"focused":true})", "application/json");
  EXPECT_FALSE(shell->isMinimised());
  EXPECT_TRUE(shell->isForeground());
  // Going hidden made 1, the repeated state added none and coming back made 2; hide() and show()
  // below add one each, up to 4.
  EXPECT_EQ(windowReports.load(), 2);
  shell->hide();
  EXPECT_FALSE(shell->visible());
  // hide() takes the foreground away even though the page last reported itself focused.
  EXPECT_FALSE(shell->isForeground());
  EXPECT_EQ(windowReports.load(), 3);
  shell->show();
  EXPECT_TRUE(shell->visible());
  EXPECT_EQ(windowReports.load(), 4);
  shell->setTitle("时钟");
  EXPECT_EQ(shell->title(), "时钟");
}

// The whole entry: one address line on stdout, served until the App asks the shell to quit.
TEST(LoopbackRun, PrintsAddressLineAndEndsOnQuit) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Flushed before stdout is redirected, so text the test framework left in the buffer doesn't
  // reach the pipe ahead of the address line.
  std::fflush(stdout);
  int savedStdout = ::dup(1);
  ASSERT_EQ(::dup2(pipeFds[1], 1), 1);
  ::close(pipeFds[1]);

  std::atomic<ShellContext*> ctx{nullptr};
  std::atomic<int> shutdowns{0};
  ShellHooks hooks;
  hooks.startup = [&](ShellContext* c) { ctx = c; };
  hooks.shutdown = [&] { ++shutdowns; };
  LoopbackOptions opt;
  opt.assets = kAssets;
  auto run = std::async(std::launch::async, [&] { return runLoopbackShell(opt, hooks); });

  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos && ::read(pipeFds[0], &ch, 1) == 1) line += ch;
  // Flushed while descriptor 1 is still the pipe, so leftovers of the run don't show up in the
  // test's own output once it is restored.
  std::fflush(stdout);
  ::dup2(savedStdout, 1);
  ::close(savedStdout);
  ::close(pipeFds[0]);

  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex("velmo: serving http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{32})\n")))
      << line;
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  c.set_read_timeout(30, 0);
  auto res = c.Get("/?token=" + m[2].str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_NE(ctx.load(), nullptr);
  ctx.load()->quit();
  // get() would wait without limit if quit() had no effect, so readiness is checked first.
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(shutdowns.load(), 1);
}

}  // namespace
}  // namespace velmo
