// The loopback shell's HTTP server under clients that misbehave: slow or endless heads, floods
// of connections, bodies without a length, readers that stop reading. Limits are small here so
// the cases stay short; the shell uses the defaults.
#include "shell/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "test_support/resident_memory.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take just part of the buffer. MSG_NOSIGNAL turns a write to a connection
// the server has closed into an error return instead of a SIGPIPE that would end the test program.
// Callers that expect to be cut off ignore the false this gives.
bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes or `limit` passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit = 10s) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The time left is worked out anew on each pass, so a trickle of data can't extend the limit.
    // Leaving at zero also keeps a negative timeout from poll, which would take it as no limit.
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the server closes the connection within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // What arrives is thrown away, since the end of the connection is all that matters here. A
    // reset counts as closed just like an orderly end; EAGAIN means there was nothing to read
    // after all, and the loop goes on.
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

// `extra` holds complete header lines, each with its own line end; the last line end here is the
// empty line that closes the head. Without "Connection: close" HTTP/1.1 keeps the connection open,
// and readUntilClosed may run to its limit.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

class HttpServerTest : public ::testing::Test {
 protected:
  // A test that needs other limits changes them before it calls start(), because the server is
  // built from them there.
  void SetUp() override {
    limits.headDeadline = 1s;
    limits.bodyDeadline = 2s;
    limits.headBytes = 4096;
    limits.headLines = 20;
    limits.bodyBytes = 1000;
    limits.connections = 64;
    limits.streamBacklog = 64 * 1024;
  }
  // An empty `handler` selects one that echoes what was parsed: method, path, the q parameter or
  // "-", and the body size. A POST to /two with three body bytes and no query gives "POST /two -
  // 3".
  void start(HttpHandler handler = {}) {
    if (!handler) {
      handler = [](const ServerRequest& req, std::shared_ptr<HttpExchange> ex) {
        ServerResponse r;
        r.contentType = "text/plain";
        r.body = req.method + " " + req.path + " " + req.param("q").value_or("-") + " " +
                 std::to_string(req.body.size());
        ex->reply(std::move(r));
      };
    }
    server = std::make_unique<HttpServer>(limits, std::move(handler));
    // Port 0 lets the system pick a free port; the real one comes back in the result. A failed
    // ASSERT leaves just this helper, with `port` still 0.
    auto p = server->start(0);
    ASSERT_TRUE(p.ok()) << p.error();
    port = p.value();
  }
  // One request on a fresh connection; the whole answer.
  std::string exchange(const std::string& request) {
    int fd = connectTo(port);
    if (fd < 0) return "";
    sendAll(fd, request);
    std::string answer = readUntilClosed(fd, 10s);
    ::close(fd);
    return answer;
  }

  HttpLimits limits;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST_F(HttpServerTest, AnswersRequestsAndRefusesBadOnes) {
  start();
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
  };
  // 25 lines against a limit of 20, yet only 215 bytes, so it is the line count that refuses this
  // head and not the 4096-byte limit.
  const std::string tooManyLines = [] {
    std::string h;
    for (int i = 0; i < 25; ++i) h += "X-" + std::to_string(i) + ": y\r\n";
    return h;
  }();
  // Chunked and oversized bodies must be refused from the head: the first case sends a bare chunk
  // size, the second no body at all. The 5000-byte header passes 4096 bytes within a few lines, so
  // it meets the byte limit and not the line limit.
  const std::vector<Case> cases = {
      {"plain", get("/a%20b?q=x+y", "Connection: close\r\n"), "HTTP/1.1 200 OK"},
      {"sized body",
       "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK"},
      {"bare line ends", "GET / HTTP/1.0\nHost: x\n\n", "HTTP/1.1 200 OK"},
      {"chunked body", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n",
       "HTTP/1.1 411"},
      {"body over the limit", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413"},
      {"lengths that disagree",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400"},
      {"signed length", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\na",
       "HTTP/1.1 400"},
      {"folded header", "GET / HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", "HTTP/1.1 400"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400"},
      {"no version", "GET /\r\n\r\n", "HTTP/1.1 400"},
      {"absolute target", "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"too many lines", get("/", tooManyLines), "HTTP/1.1 431"},
      {"head too long", get("/", "X-Big: " + std::string(5000, 'a') + "\r\n"), "HTTP/1.1 431"},
  };
  for (const Case& c : cases) {
    std::string answer = exchange(c.request);
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << c.name << ": " << answer;
  }
  // %20 in the path and + in the query both decode to a space, so q is "x y"; the missing body
  // counts as 0.
  EXPECT_NE(exchange(get("/a%20b?q=x+y", "Connection: close\r\n")).find("GET /a b x y 0"),
            std::string::npos);
}

TEST_F(HttpServerTest, KeepAliveAnswersPipelinedRequestsInOrder) {
  start();
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  // All three requests leave together, so the later ones can be waiting while the first is
  // handled. Only the last asks for a close, which lets readUntilClosed return early. The 3-byte
  // body must be consumed exactly, or the third request would start at the wrong byte.
  ASSERT_TRUE(sendAll(fd, get("/one") + "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
                              get("/three", "Connection: close\r\n")));
  std::string answer = readUntilClosed(fd);
  ::close(fd);
  size_t one = answer.find("GET /one - 0"), two = answer.find("POST /two - 3"),
         three = answer.find("GET /three - 0");
  ASSERT_NE(one, std::string::npos) << answer;
  ASSERT_NE(two, std::string::npos) << answer;
  ASSERT_NE(three, std::string::npos) << answer;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
}

// Slow clients used to hold one of a fixed number of threads each for as long as they kept
// dribbling; now they hold a socket until the head's deadline, and others are answered.
TEST_F(HttpServerTest, SlowHeadsAreCutAndOthersStayAnswered) {
  start();
  std::vector<int> slow;
  // 40 unfinished heads and one ordinary client stay under the 64-connection limit, so the slow
  // ones are closed by the 1 s head deadline and not to make room.
  for (int i = 0; i < 40; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "G");
    slow.push_back(fd);
  }
  std::atomic<bool> dribbling{true};
  std::thread dribbler([&] {
    // Up to 30 rounds 100 ms apart keep bytes coming for about 3 s, well past the deadline. Sends
    // to sockets already closed by the server just fail.
    for (int round = 0; round < 30 && dribbling; ++round) {
      for (int fd : slow) sendAll(fd, "E");
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::string answer = exchange(get("/page", "Connection: close\r\n"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << answer;
  }
  for (int fd : slow) {
    EXPECT_TRUE(closedWithin(fd, 5s));
  }
  dribbling = false;
  // Joined before the descriptors are closed: a closed number can be reused by another socket, and
  // the dribbler would then write into that one.
  dribbler.join();
  for (int fd : slow) ::close(fd);
}

// A million header lines once grew the program by hundreds of megabytes before any check.
TEST_F(HttpServerTest, EndlessHeadsAreRefusedWithoutGrowingMemory) {
  limits.headLines = 100;
  limits.headBytes = 16 * 1024;
  start();
  long before = residentKiB();
  std::vector<std::future<std::string>> senders;
  for (int i = 0; i < 4; ++i) {
    senders.push_back(std::async(std::launch::async, [this] {
      int fd = connectTo(port);
      if (fd < 0) return std::string();
      std::string lines;
      // Each line is 10 fixed bytes plus 1 to 4 digits, so a block is about 139 KB; the first one
      // alone exceeds both the 100 lines and the 16 KiB allowed.
      for (int j = 0; j < 10000; ++j) lines += "X-Line: " + std::to_string(j) + "\r\n";
      std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
      // About 20 MB each; the server stops reading long before.
      for (int k = 0; k < 100 && sendAll(fd, k == 0 ? request + lines : lines); ++k) {
      }
      std::string answer = readUntilClosed(fd, 5s);
      ::close(fd);
      return answer;
    }));
  }
  for (auto& s : senders) {
    std::string answer = s.get();
    // The answer may be lost to a reset when the sender is still writing; never anything else.
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer;
    }
  }
  EXPECT_LT(residentKiB() - before, 32 * 1024);
  EXPECT_EQ(exchange(get("/after", "Connection: close\r\n")).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HttpServerTest, ConnectionFloodMakesRoomForNewRequests) {
  limits.connections = 8;
  limits.headDeadline = 30s;  // the flood would otherwise wait it out
  start();
  std::vector<int> idle;
  // 30 silent connections against a limit of 8. With the head deadline at 30 s, the five requests
  // below are answered in time only if old connections are dropped for them.
  for (int i = 0; i < 30; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(exchange(get("/x", "Connection: close\r\n")).rfind("HTTP/1.1 200", 0), 0u) << i;
  }
  EXPECT_TRUE(closedWithin(idle.front(), 5s));  // the oldest idle ones made room
  for (int fd : idle) ::close(fd);
}

TEST_F(HttpServerTest, SlowAnswersHoldNoThreadAndLateOnesAfterStopAreDropped) {
  std::mutex mu;
  std::vector<std::shared_ptr<HttpExchange>> held;
  start([&](const ServerRequest& req, std::shared_ptr<HttpExchange> ex) {
    if (req.path == "/later") {
      // Keeping the exchange is what leaves the request open: the handler returns without a reply
      // and its thread can take other work.
      std::lock_guard lock(mu);
      held.push_back(std::move(ex));
      return;
    }
    ServerResponse r;
    r.body = "now";
    ex->reply(std::move(r));
  });
  // Waits up to 5 s (500 x 10 ms) for n stored exchanges. The lock is released before each sleep,
  // or the handler could not add one.
  auto holding = [&](size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (held.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto sendLater = [&](int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      int fd = connectTo(port);
      if (fd >= 0) sendAll(fd, get("/later", "Connection: close\r\n"));
      fds.push_back(fd);
    }
    return fds;
  };
  // More answers held than the server has handler threads.
  std::vector<int> waiting = sendLater(12);
  ASSERT_TRUE(holding(12));
  EXPECT_NE(exchange(get("/now", "Connection: close\r\n")).find("now"), std::string::npos);
  {
    std::lock_guard lock(mu);
    for (auto& ex : held) {
      ServerResponse r;
      r.body = "late";
      ex->reply(std::move(r));
    }
    // Emptied so that holding(2) below counts just the orphans.
    held.clear();
  }
  for (int fd : waiting) {
    std::string answer = readUntilClosed(fd, 5s);
    EXPECT_NE(answer.find("late"), std::string::npos) << answer;
    ::close(fd);
  }
  std::vector<int> orphans = sendLater(2);
  // Both requests must have reached the handler before stop(), otherwise there would be no
  // exchange to answer late.
  ASSERT_TRUE(holding(2));
  server->stop();
  for (int fd : orphans) {
    EXPECT_TRUE(closedWithin(fd, 5s));
    ::close(fd);
  }
  std::lock_guard lock(mu);
  for (auto& ex : held) ex->reply(ServerResponse{});  // nowhere to go; nothing breaks
  held.clear();
}

TEST_F(HttpServerTest, StreamsFlowInOrderAndAReaderThatStopsIsClosed) {
  // Hands the stream from the handler to the test thread. A promise can be set once, so this
  // handler serves a single request.
  std::promise<std::shared_ptr<HttpStream>> opened;
  start([&](const ServerRequest&, std::shared_ptr<HttpExchange> ex) {
    ServerResponse head;
    head.contentType = "text/event-stream";
    opened.set_value(ex->stream(std::move(head), ": ping\n\n", 200ms));
  });
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  sendAll(fd, get("/events"));
  auto stream = opened.get_future().get();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(stream->write("data: " + std::to_string(i) + "\n\n"));
  std::string got;
  auto until = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (got.find(": ping") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(got.find("Content-Length"), std::string::npos);
  size_t last = 0;
  for (int i = 0; i < 50; ++i) {
    // Searching from the previous match checks order as well as presence. The blank line is part
    // of the text so that "data: 1" can't match inside "data: 10".
    size_t at = got.find("data: " + std::to_string(i) + "\n\n", last);
    ASSERT_NE(at, std::string::npos) << i;
    last = at;
  }
  EXPECT_NE(got.find(": ping"), std::string::npos);  // the heartbeat while idle

  // This client stops reading: what is queued for it is bounded, then it is closed.
  const std::string block(16 * 1024, 'x');
  // 2000 blocks of 16 KiB are about 31 MiB, far above the 64 KiB backlog and usual socket buffers,
  // so write is expected to give false long before the loop runs out.
  for (int i = 0; i < 2000 && stream->write(block); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stream->open() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(stream->open());
  ::close(fd);
}

}  // namespace
}  // namespace velmo
