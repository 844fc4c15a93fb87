// A Tunnel over a temporary data folder, driven by the scripted fake helper, with a fake
// desktop-proxy setter and recorders for the two callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "store/store.h"
#include "test_support/temp_dir.h"
#include "tunnel/tunnel.h"

namespace velmo::testing {

using namespace std::chrono_literals;

inline std::string fakeHelperPath() { return std::string(VELMO_BUILD_DIR) + "/tests/tunnel_fake_helper"; }

inline std::string fakeHelperBytes() {
  static const std::string bytes = readFile(fakeHelperPath()).valueOr("");
  return bytes;
}

// Polls `pred` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A process that no longer runs: gone, or a zombie nobody reaped yet.
inline bool processGone(int pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0) return true;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

struct ProxyCalls {
  std::mutex mu;
  std::vector<std::pair<int, int>> enabled;
  int restored = 0;
  bool backup = false;
  std::string failWith;
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fakeHelperBytes().empty()) << fakeHelperPath();
    paths = pathsIn(dir.path("Velmo"));
    ASSERT_TRUE(makeDirs(paths.tunnel).ok());
    ASSERT_TRUE(makeDirs(paths.bin).ok());
    store = Store::loadStore(paths.settings);
    tunnel = Tunnel::newTunnel(paths, store);
    tunnel->setInputs(inputs());
    tunnel->setProxySetter(proxySetter());
    // The helper's waiter may still report after the test has ended: it writes into `seen`,
    // which it keeps alive, never into the fixture.
    tunnel->setOnState([sink = seen](const VPNSnapshot& s) {
      std::lock_guard lock(sink->mu);
      sink->snaps.push_back(s);
    });
    tunnel->setOnError([sink = seen](const std::string& e) {
      std::lock_guard lock(sink->mu);
      sink->errors.push_back(e);
    });
  }

  void TearDown() override {
    if (tunnel) {
      tunnel->Shutdown();
      eventually([&] { return tunnel->Snapshot().state == "off"; }, 5s);
    }
  }

  TunnelInputs inputs() {
    TunnelInputs in;
    in.psiphonPayload = fakeHelperBytes();
    in.nodePayload = fakeHelperBytes();
    in.baseConfig = R"({"SponsorId":"0000000000000000","UseIndistinguishableTLS":true})";
    in.serverList = "3132372e302e302e31";
    in.routeServerList = "aa\nbb\n";
    return in;
  }

  ProxySetter proxySetter() {
    auto calls = proxy;
    return ProxySetter{[calls](int h, int s) -> Status {
                         std::lock_guard lock(calls->mu);
                         if (!calls->failWith.empty()) {
                           calls->backup = true;
                           return makeError(calls->failWith);
                         }
                         calls->enabled.emplace_back(h, s);
                         calls->backup = true;
                         return {};
                       },
                       [calls]() -> Status {
                         std::lock_guard lock(calls->mu);
                         ++calls->restored;
                         calls->backup = false;
                         return {};
                       },
                       [calls] {
                         std::lock_guard lock(calls->mu);
                         return calls->backup;
                       }};
  }

  // The script every launch runs (see fake_helper.cpp); `launch` 0 means all launches.
  void script(const std::string& text, int launch = 0) {
    std::string name = launch ? "fake-script." + std::to_string(launch) : "fake-script";
    ASSERT_TRUE(writeFileAtomic(joinPath(paths.root, name), text).ok());
  }
  void touch(const std::string& name) {
    ASSERT_TRUE(writeFileAtomic(joinPath(paths.root, name), "").ok());
  }
  int helperPid(int launch = 0) {
    std::string name = launch ? "fake-helper.pid." + std::to_string(launch) : "fake-helper.pid";
    int pid = 0;
    eventually([&] {
      auto text = readFile(joinPath(paths.root, name));
      if (text && !text->empty()) pid = std::atoi(text->c_str());
      return pid > 0;
    });
    return pid;
  }

  // The tunnel is in `state` and the snapshot saying so has reached the state callback.
  bool waitState(const std::string& state, std::chrono::milliseconds timeout = 15s) {
    return eventually(
        [&] {
          if (tunnel->Snapshot().state != state) return false;
          auto all = snapshots();
          return !all.empty() && all.back().state == state;
        },
        timeout);
  }
  std::vector<VPNSnapshot> snapshots() {
    std::lock_guard lock(mu);
    return snaps;
  }
  std::vector<std::string> errorList() {
    std::lock_guard lock(mu);
    return errors;
  }
  void clearErrors() {
    std::lock_guard lock(mu);
    errors.clear();
  }
  bool sawState(const std::string& state) {
    for (const auto& s : snapshots()) {
      if (s.state == state) return true;
    }
    return false;
  }

  TempDir dir;
  Paths paths;
  std::shared_ptr<Store> store;
  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<ProxyCalls> proxy = std::make_shared<ProxyCalls>();
  struct Seen {
    std::mutex mu;
    std::vector<VPNSnapshot> snaps;
    std::vector<std::string> errors;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::mutex& mu = seen->mu;
  std::vector<VPNSnapshot>& snaps = seen->snaps;
  std::vector<std::string>& errors = seen->errors;
};

}  // namespace velmo::testing
