// The HTTPS client against the dev backend: what connections made at once hold, and that the
// trust they share still refuses what it refused.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "common/files.h"
#include "common/json.h"
#include "common/trust_store.h"
#include "test_support/ca_file_reads.h"
#include "test_support/two_dev_backends.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public testing::TwoDevBackendsTest {
 protected:
  void SetUp() override {
    TwoDevBackendsTest::SetUp();
    mine_->control("/control/reset", Json::object());
  }

  static HttpRequest get(const std::string& base) {
    HttpRequest r;
    r.method = "GET";
    r.url = base + "/api/v1/config";
    return r;
  }
  // The backend answers the next `times` config requests after `ms`, so that many connections
  // are open at the same time.
  static void delayConfig(int ms, int times) {
    mine_->control("/control/status",
                   {{"path", "/api/v1/config"}, {"status", 200}, {"body", "{}"}, {"delay_ms", ms}, {"times", times}});
  }
  static long heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
  }
  // Heap kept by a new client after `parallel` requests made at the same time. Its extra CA file
  // is a copy of its own, so that the store it parses is new to the process as well.
  static long heapAfter(int parallel) {
    std::string ca = dir_->path("ca-" + std::to_string(parallel) + ".pem");
    EXPECT_TRUE(writeFileAtomic(ca, readFile(mine_->caFile()).valueOr("")));
    auto* http = new HttpClient(ca);
    long before = heapInUse();
    delayConfig(500, parallel);
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int i = 0; i < parallel; ++i) {
      ts.emplace_back([&] {
        auto r = http->send(get(mine_->apiBase()));
        if (r && r->status == 200) ++good;
      });
    }
    for (auto& t : ts) t.join();
    long grown = heapInUse() - before;
    EXPECT_EQ(good, parallel);
    clients_.push_back(http);  // its idle connections stay open while the other is measured
    return grown;
  }

  static std::vector<HttpClient*> clients_;
};

std::vector<HttpClient*> HttpClientTest::clients_;

TEST_F(HttpClientTest, ConnectionsOpenAtOnceShareOneParsedTrustStore) {
  {
    HttpClient warm(mine_->caFile());  // libcurl and TLS set up for the process
    ASSERT_TRUE(warm.send(get(mine_->apiBase())));
  }
  long one = heapAfter(1);
  long six = heapAfter(6);
  for (HttpClient* c : clients_) delete c;
  clients_.clear();
  // Each connection parsing the system's CA file for itself kept a copy per connection (six
  // times one connection's heap); one parsed store leaves little more than the connections.
  EXPECT_LT(six, 2 * one) << "one connection " << one << " bytes, six at once " << six;
}

TEST_F(HttpClientTest, ServerOfAnotherCAIsRefusedOnceTheStoreIsInUse) {
  HttpClient http(mine_->caFile());
  ASSERT_TRUE(http.send(get(mine_->apiBase())));
  auto r = http.send(get(other_->apiBase()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SSL peer certificate or SSH remote key was not OK");
  // Again while the first backend's connection is kept, and that one still answers.
  EXPECT_FALSE(http.send(get(other_->apiBase())));
  auto again = http.send(get(mine_->apiBase()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 200);
}

TEST_F(HttpClientTest, TheServersNameIsChecked) {
  HttpClient http(mine_->caFile());
  ASSERT_TRUE(http.send(get(mine_->apiBase())));
  // The same server and certificate, reached by an address its certificate does not name.
  auto r = http.send(get("https://[::ffff:127.0.0.1]:" + std::to_string(mine_->apiPort())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SSL peer certificate or SSH remote key was not OK");
}

TEST_F(HttpClientTest, WithoutTheExtraCAThePeerIsRefused) {
  HttpClient http;
  for (int i = 0; i < 2; ++i) {
    auto r = http.send(get(mine_->apiBase()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SSL peer certificate or SSH remote key was not OK");
  }
}

TEST_F(HttpClientTest, ClientsMadeOneAfterAnotherShareTheStoreParsedOnce) {
  const long long caFile = testing::libcurlCAFileSize();
  if (caFile == 0) GTEST_SKIP() << "libcurl names no readable CA file here";
  // A free-node scan makes a client of its own each time.
  {
    HttpClient first(mine_->caFile());
    ASSERT_TRUE(first.send(get(mine_->apiBase())));
  }
  const int parsed = trustStoresParsed();
  const long long read = testing::bytesReadByProcess();
  for (int i = 0; i < 3; ++i) {
    HttpClient next(mine_->caFile());
    auto r = next.send(get(mine_->apiBase()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    auto refused = next.send(get(other_->apiBase()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "SSL peer certificate or SSH remote key was not OK");
  }
  EXPECT_LT(testing::bytesReadByProcess() - read, caFile) << "the CA file holds " << caFile << " bytes";
  EXPECT_EQ(trustStoresParsed(), parsed);
}

TEST_F(HttpClientTest, ARequestAfterACancelledOneIsAnswered) {
  HttpClient http(mine_->caFile());
  ASSERT_TRUE(http.send(get(mine_->apiBase())));
  delayConfig(5000, 1);
  auto ctx = Context::background();
  std::thread canceller([&] {
    // Cancelled while the request waits for its answer on the kept connection.
    std::this_thread::sleep_for(300ms);
    ctx->cancel();
  });
  HttpRequest slow = get(mine_->apiBase());
  slow.cancel = ctx;
  auto r = http.send(slow);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRequestCancelled);
  auto next = http.send(get(mine_->apiBase()));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->status, 200);
}

}  // namespace
}  // namespace velmo
