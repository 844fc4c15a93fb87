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
#include "common/json.h"
#include "test_support/dev_backend.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    backend_ = new testing::DevBackend(dir_->path("backend"));
    other_ = new testing::DevBackend(dir_->path("other"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete backend_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(backend_->ok() && other_->ok()) << "the dev backends did not start";
    backend_->control("/control/reset", Json::object());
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
    backend_->control("/control/status",
                      {{"path", "/api/v1/config"}, {"status", 200}, {"body", "{}"}, {"delay_ms", ms}, {"times", times}});
  }
  static long heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
  }
  // Heap kept by a new client after `parallel` requests made at the same time.
  static long heapAfter(int parallel) {
    auto* http = new HttpClient(backend_->caFile());
    long before = heapInUse();
    delayConfig(500, parallel);
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int i = 0; i < parallel; ++i) {
      ts.emplace_back([&] {
        auto r = http->send(get(backend_->apiBase()));
        if (r && r->status == 200) ++good;
      });
    }
    for (auto& t : ts) t.join();
    long grown = heapInUse() - before;
    EXPECT_EQ(good, parallel);
    clients_.push_back(http);  // its idle connections stay open while the other is measured
    return grown;
  }

  static TempDir* dir_;
  static testing::DevBackend* backend_;
  static testing::DevBackend* other_;
  static std::vector<HttpClient*> clients_;
};

TempDir* HttpClientTest::dir_ = nullptr;
testing::DevBackend* HttpClientTest::backend_ = nullptr;
testing::DevBackend* HttpClientTest::other_ = nullptr;
std::vector<HttpClient*> HttpClientTest::clients_;

TEST_F(HttpClientTest, ConnectionsOpenAtOnceShareOneParsedTrustStore) {
  {
    HttpClient warm(backend_->caFile());  // libcurl and TLS set up for the process
    ASSERT_TRUE(warm.send(get(backend_->apiBase())));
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
  HttpClient http(backend_->caFile());
  ASSERT_TRUE(http.send(get(backend_->apiBase())));
  auto r = http.send(get(other_->apiBase()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SSL peer certificate or SSH remote key was not OK");
  // Again while the first backend's connection is kept, and that one still answers.
  EXPECT_FALSE(http.send(get(other_->apiBase())));
  auto again = http.send(get(backend_->apiBase()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 200);
}

TEST_F(HttpClientTest, WithoutTheExtraCAThePeerIsRefused) {
  HttpClient http;
  for (int i = 0; i < 2; ++i) {
    auto r = http.send(get(backend_->apiBase()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SSL peer certificate or SSH remote key was not OK");
  }
}

TEST_F(HttpClientTest, ARequestAfterACancelledOneIsAnswered) {
  HttpClient http(backend_->caFile());
  ASSERT_TRUE(http.send(get(backend_->apiBase())));
  delayConfig(5000, 1);
  auto ctx = Context::background();
  std::thread canceller([&] {
    // Cancelled while the request waits for its answer on the kept connection.
    std::this_thread::sleep_for(300ms);
    ctx->cancel();
  });
  HttpRequest slow = get(backend_->apiBase());
  slow.cancel = ctx;
  auto r = http.send(slow);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRequestCancelled);
  auto next = http.send(get(backend_->apiBase()));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->status, 200);
}

}  // namespace
}  // namespace velmo
