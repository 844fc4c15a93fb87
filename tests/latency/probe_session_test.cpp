// The prober session's protocol with small stand-in probers (the real node client measures real
// nodes in netns_probe_test.cpp): answers out of order, late, missing, broken, a prober that
// will not exit.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "latency/url_probe_session.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

directNetwork loopback() {
  directNetwork n;
  n.Name = "lo";
  n.Key = "1/1|127.0.0.1|<nil>|[]|<nil>";
  n.Index = n.IPv6Index = 1;
  n.IPv4 = IpAddress::parse("127.0.0.1");
  return n;
}

FreeNode socksNode(const std::string& id, int port) {
  FreeNode n;
  n.ID = id;
  n.Out = R"({"type":"socks","server":"127.0.0.1","server_port":)" + std::to_string(port) + "}";
  return n;
}

std::string standIn(const std::string& body) {
  return "#!/usr/bin/python3\nimport sys, json, time, os\n" + body;
}

// Answers the two requests it was given in reverse order, each with its id times 10.
const char* kReverse = R"(
reqs = []
for line in iter(sys.stdin.readline, ''):
    reqs.append(json.loads(line))
    if len(reqs) == 2:
        for r in reversed(reqs):
            sys.stdout.write(json.dumps({"id": r["id"], "milliseconds": int(r["id"]) * 10, "extra": [1]}) + "\n")
        sys.stdout.flush()
        reqs = []
)";

// Answers request 1 only once request 2 came, just before answering 2.
const char* kLate = R"(
for line in iter(sys.stdin.readline, ''):
    r = json.loads(line)
    if r["id"] == "2":
        sys.stdout.write('{"id":"1","milliseconds":111} {"id":"2","milliseconds":222}')
        sys.stdout.flush()
)";

std::string recording(const std::string& file) {
  return standIn("out = open('" + file + R"(', 'a')
for line in iter(sys.stdin.readline, ''):
    out.write(line); out.flush()
    r = json.loads(line)
    print(json.dumps({"id": r["id"], "milliseconds": 5}), flush=True)
)");
}

TEST(ProbeSession, AnswersInReverseOrderReachTheirOwnRequests) {
  TempDir dir;
  auto s = startURLProbeSession(Context::background(), dir.path("bin"), standIn(kReverse));
  ASSERT_TRUE(s.ok()) << s.error();
  Result<int64_t> a = makeError(""), b = makeError("");
  std::thread t1([&] { a = (*s)->measure(Context::withTimeout(Context::background(), 3s), loopback(), socksNode("a", 1)); });
  std::thread t2([&] { b = (*s)->measure(Context::withTimeout(Context::background(), 3s), loopback(), socksNode("b", 2)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  EXPECT_EQ(*a + *b, 30);
  EXPECT_NE(*a, *b);
}

TEST(ProbeSession, LateAnswerLeavesTheNextRequestIntact) {
  TempDir dir;
  auto s = startURLProbeSession(Context::background(), dir.path("bin"), standIn(kLate));
  ASSERT_TRUE(s.ok());
  auto first = (*s)->measure(Context::withTimeout(Context::background(), 300ms), loopback(), socksNode("a", 1));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "context deadline exceeded");
  auto second = (*s)->measure(Context::withTimeout(Context::background(), 3s), loopback(), socksNode("b", 2));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, 222);
}

TEST(ProbeSession, TimeoutFollowsTheContextAndTheRequestCarriesTheNetwork) {
  TempDir dir;
  const std::string file = dir.path("requests.jsonl");
  auto s = startURLProbeSession(Context::background(), dir.path("bin"), recording(file));
  ASSERT_TRUE(s.ok());
  directNetwork n = loopback();
  ASSERT_TRUE((*s)->measure(Context::withTimeout(Context::background(), 1500ms), n, socksNode("a", 1)).ok());
  ASSERT_TRUE((*s)->measure(Context::withTimeout(Context::background(), 10s), n, socksNode("b", 2)).ok());
  auto past = Context::withTimeout(Context::background(), 0ms);
  auto late = (*s)->measure(past, n, socksNode("c", 3));
  ASSERT_FALSE(late.ok());
  (*s)->Close();
  auto text = readFile(file);
  ASSERT_TRUE(text.ok());
  std::vector<Json> lines;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    lines.push_back(*parseJson(text->substr(pos, end - pos)));
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << "nothing is written for a context already past";
  EXPECT_GE(lines[0]["timeout_ms"].get<int64_t>(), 1400);
  EXPECT_LE(lines[0]["timeout_ms"].get<int64_t>(), 1500);
  EXPECT_EQ(lines[1]["timeout_ms"], 3000);
  EXPECT_EQ(lines[0]["id"], "1");
  EXPECT_EQ(lines[0]["network"], Json::parse(R"({"dns":[],"interface":"lo","ipv4":"127.0.0.1","ipv6":""})"));
  EXPECT_EQ(lines[0]["out"], Json::parse(R"({"type":"socks","server":"127.0.0.1","server_port":1})"));
  EXPECT_TRUE(lines[0]["url"].is_string());
  // Keys in ascending order on the wire.
  auto first = text->substr(0, text->find('\n'));
  EXPECT_LT(first.find("\"id\""), first.find("\"network\""));
  EXPECT_LT(first.find("\"out\""), first.find("\"timeout_ms\""));
}

TEST(ProbeSession, FileIsReusedWhileTheImageMatches) {
  TempDir dir;
  const std::string image = standIn(kReverse);
  auto s1 = startURLProbeSession(Context::background(), dir.path("bin"), image);
  ASSERT_TRUE(s1.ok());
  (*s1)->Close();
  const std::string path = dir.path("bin/" + probeFileName(image));
  struct stat before{}, after{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0700u);
  EXPECT_EQ(probeFileName(image).size(), std::string("velmo-urlprobe-").size() + 12);
  auto s2 = startURLProbeSession(Context::background(), dir.path("bin"), image);
  ASSERT_TRUE(s2.ok());
  (*s2)->Close();
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "rewritten although unchanged";
  EXPECT_NE(probeFileName(image + "#"), probeFileName(image));
  // A damaged file under the right name is written again: one byte changed, or cut short.
  for (const std::string& damaged : {std::string(image).replace(image.size() - 2, 1, "X"), image.substr(0, 40)}) {
    ASSERT_TRUE(writeFileAtomic(path, damaged, 0700).ok());
    auto s3 = startURLProbeSession(Context::background(), dir.path("bin"), image);
    ASSERT_TRUE(s3.ok());
    (*s3)->Close();
    EXPECT_EQ(readFile(path).valueOr(""), image);
  }

  auto missing = startURLProbeSession(Context::background(), "", image);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing probe directory");
}

TEST(ProbeSession, BrokenProbers) {
  struct {
    const char* what;
    std::string body;
    std::string want;
  } cases[] = {
      {"exits", "sys.exit(0)\n", "probe process stopped"},
      {"not JSON", "sys.stdin.readline(); print('hello', flush=True); time.sleep(5)\n", "probe process stopped"},
      {"non-integer figure",
       "r = json.loads(sys.stdin.readline()); print(json.dumps({'id': r['id'], 'milliseconds': 1.5}), flush=True); "
       "time.sleep(5)\n",
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto s = startURLProbeSession(Context::background(), dir.path("bin"), standIn(c.body));
    ASSERT_TRUE(s.ok());
    auto r = (*s)->measure(Context::withTimeout(Context::background(), 1s), loopback(), socksNode("a", 1));
    ASSERT_FALSE(r.ok()) << c.what;
    // A prober gone before the request was written may also fail the write itself.
    if (r.error().rfind("write:", 0) != 0) {
      EXPECT_EQ(r.error(), c.want) << c.what;
    }
    (*s)->Close();
  }
}

TEST(ProbeSession, ProberIgnoringEndOfInputIsKilled) {
  TempDir dir;
  const std::string pidFile = dir.path("pid");
  auto s = startURLProbeSession(Context::background(), dir.path("bin"),
                                standIn("open('" + pidFile + "', 'w').write(str(os.getpid()))\n"
                                        "import signal\nsignal.signal(signal.SIGPIPE, signal.SIG_IGN)\n"
                                        "sys.stdin.close()\ntime.sleep(60)\n"));
  ASSERT_TRUE(s.ok());
  std::string pid;
  for (int i = 0; i < 100 && pid.empty(); ++i) {
    pid = readFile(pidFile).valueOr("");
    if (pid.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(pid.empty());
  (*s)->Close();
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the prober still runs after Close";
  (*s)->Close();  // a second Close is harmless
}

}  // namespace
}  // namespace velmo
