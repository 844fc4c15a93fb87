// How the user's choice of exit reaches the running tunnel, the route-region refresh and the
// reachability check through a fresh tunnel.
#include <atomic>
#include <thread>
#include <utility>

#include "common/build_config.h"
#include "common/hex.h"
#include "common/process.h"
#include "modes/mode.h"
#include "modes/route_service.h"
#include "store/store.h"
#include "tunnel/tasks.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

// Text that is all whitespace gives an empty string. For "  US\n", b is 2 and e is 3, so substr(2,
// 2) returns "US".
std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// Moves the lines that contain the preferred server's hexLower form to the front and keeps the
// order within both groups. Every line comes out with a line feed, the last one included, so an
// empty list gives "\n".
std::string preferRouteEntry(std::string_view list, const std::string& routeHost) {
  std::string text(list);
  text = trimmed(text);
  std::string server =
      routeHost.find("route2") != std::string::npos ? build::kRoute2Server : build::kRouteServer;
  std::string preferred = hexLower(server);
  std::vector<std::string> first;
  std::vector<std::string> rest;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    (line.find(preferred) != std::string::npos ? first : rest).push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::string out;
  for (const auto* group : {&first, &rest}) {
    for (const std::string& line : *group) out += line + "\n";
  }
  return out;
}

// Blocks on the fetch, so it is run from tasks. The mode is read again on each call, which lets
// the endless refresh loop pick up a later switch to route mode. A failed fetch leaves the stored
// regions as they were.
void Tunnel::refreshRouteRegionsOnce() {
  if (normalizeTunnelMode(store_->Get().resolveMode()) != "route") return;
  auto countries = fetchRouteCountries(store_->routeHost(), life_);
  if (!countries) return;
  store_->Update([&](Settings& s) { s.RouteRegions = *countries; });
  emit();
}

void Tunnel::setClock(std::shared_ptr<velmo::Clock> clock) {
  std::lock_guard lock(hookMu_);
  clock_ = std::move(clock);
}

// Hands out a shared pointer, so a task keeps the clock it began with even if setClock replaces
// it.
std::shared_ptr<velmo::Clock> Tunnel::clock() {
  std::lock_guard lock(hookMu_);
  return clock_;
}

void Tunnel::startRouteRefresh() {
  // The flag is static, so one loop starts per process however often Connect runs.
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  runTask([weak = weak_from_this(), clock = clock(), life = life_] {
    for (;;) {
      {
        // The strong reference lasts for one refresh only. Held across the sleep, it would keep
        // the tunnel alive for as long as the loop runs.
        auto self = weak.lock();
        if (!self) return;
        self->refreshRouteRegionsOnce();
      }
      if (!clock->sleepUnless(std::chrono::seconds(600), *life)) return;
    }
  });
}

// An empty code is valid and clears the region; " us " becomes "US", while "USA" is ignored. Route
// mode tells the route service and leaves the helper running. The other modes restart the helper,
// which reads its region from the config file.
void Tunnel::SelectRegion(const std::string& rawCode) {
  std::string code = upper(trimmed(rawCode));
  if (!code.empty() && !isRegionCode(code)) return;
  Settings s = store_->Get();
  std::string mode = normalizeTunnelMode(s.resolveMode());
  if (mode == "route") {
    if (code == s.Region) return;
    store_->Update([&](Settings& st) {
      st.Region = code;
      st.Hy2Node.clear();
      st.RouteNode.clear();
    });
    // The task holds copies and no pointer to the tunnel, so it may outlive it.
    runTask([host = store_->routeHost(), code, life = life_] { setRouteRegion(host, code, life); });
    emit();
    return;
  }
  if (code == s.Region) {
    // Choosing the current region again still matters while a node is pinned: with "US" stored and
    // a free node pinned, "US" drops the pin and restarts.
    bool dropsPin = (mode == "free" && !s.FreeNode.empty()) ||
                    ((mode == "hysteria2" || mode == "anytls") && !s.Hy2Node.empty());
    if (!dropsPin) return;
  }
  store_->Update([&](Settings& st) {
    st.Region = code;
    st.Hy2Node.clear();
    st.FreeNode.clear();
  });
  restartForNewTarget();
}

// Pins one node, matched by ID in free mode and by URI otherwise; a ref that is not in the list is
// ignored. The node's own region is stored in the same update, so pin and region cannot disagree.
// An empty ref clears both.
void Tunnel::SelectHy2Node(const std::string& rawRef) {
  std::string ref = trimmed(rawRef);
  Settings s = store_->Get();
  std::string mode = normalizeTunnelMode(s.resolveMode());
  if (!modeUsesHelper(mode)) return;
  std::string region;
  if (mode == "free") {
    if (!ref.empty()) {
      const velmo::FreeNode* found = nullptr;
      for (const auto& n : s.FreeNodes) {
        if (n.ID == ref) {
          found = &n;
          break;
        }
      }
      if (!found) return;
      region = upper(trimmed(found->Region));
      if (region.empty()) return;
    }
    // Repeating the current choice would only drop a working connection.
    if (ref == s.FreeNode && region == s.Region) return;
    store_->Update([&](Settings& st) {
      st.Region = region;
      st.FreeNode = ref;
    });
  } else {
    if (!ref.empty()) {
      const Hy2Server* found = nullptr;
      for (const auto& n : s.Hy2Servers) {
        if (n.URI == ref) {
          found = &n;
          break;
        }
      }
      if (!found) return;
      region = upper(trimmed(found->Region));
      if (region.empty()) return;
    }
    if (ref == s.Hy2Node && region == s.Region) return;
    store_->Update([&](Settings& st) {
      st.Region = region;
      st.Hy2Node = ref;
    });
  }
  restartForNewTarget();
}

// Unlike SelectRegion in route mode, this also restarts the helper. The service call runs on its
// own thread, so the restart does not wait for it.
void Tunnel::SelectRouteNode(const std::string& rawCountry, const std::string& rawServer) {
  std::string country = upper(trimmed(rawCountry));
  std::string server = trimmed(rawServer);
  store_->Update([&](Settings& st) {
    st.Region = country;
    st.Hy2Node.clear();
    st.RouteNode = server;
  });
  runTask([host = store_->routeHost(), country, server, life = life_] {
    setRouteCountryNode(host, country, server, life);
  });
  restartForNewTarget();
}

// Takes mu_ itself, so the caller must have released it, as handleNotice does. The check gets its
// own context under life_: Shutdown ends it through the parent, and wait() cancels it when the
// helper exits.
void Tunnel::scheduleGoogleCheck(std::shared_ptr<Process> process) {
  ContextPtr check = Context::withCancel(life_);
  ContextPtr replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(checkLife_, check);
    // Set together with checkLife_, so wait() cancels the check only if it belongs to the helper
    // that ended.
    checked_ = process;
  }
  if (replaced) replaced->cancel();
  runTask([weak = weak_from_this(), process, clock = clock(), check, life = life_] {
    if (!clock->sleepUnless(std::chrono::seconds(10), *check)) return;
    auto self = weak.lock();
    if (!self) return;
    int port = 0;
    {
      std::lock_guard lock(self->mu_);
      // Ten seconds have passed, so the same helper must still be current, on and have a known
      // port.
      if (process != self->cmd_ || self->state_ != "on" || self->httpPort_ == 0) return;
      port = self->httpPort_;
    }
    bool ok =
        checkThroughProxy(config::checkURL(), "http://127.0.0.1:" + std::to_string(port), check);
    // The helper ended during the check: its answer says nothing about the tunnel.
    if (check->done()) return;
    std::string device = self->store_->Get().DeviceID;
    // A failed check is reported too, with ok false.
    if (!device.empty()) reportGoogleCheck(device, ok, life);
  });
}

}  // namespace velmo
