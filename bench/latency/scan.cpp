// One free-node scan against a crowd of SOCKS5 nodes behind one veth cable, through the real
// latency monitor and the real prober (the node client from the program's payload), measured
// against the best two workers could do: max(sum(d + pause) / 2, max d + pause), each d the
// node's own delay (3 s for a silent one, the per-node cap).
//
//   velmo-bench-latency [NODES]     (root: it builds its own network namespaces)
//
// The nodes live in a child process in the peer namespace, so the program's CPU time is the
// monitor's alone; the prober's is that of the reaped children.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "common/files.h"
#include "latency/latency_monitor.h"
#include "latency/netns_fixture.h"
#include "test_support/socks_nodes.h"
#include "test_support/temp_dir.h"

namespace velmo::embedded::node {
std::string_view data();
}  // namespace velmo::embedded::node

namespace {

using namespace std::chrono_literals;
using velmo::testing::SocksNodes;

constexpr const char* kFar = "198.51.100.7";

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The mix: 60 % fast, 25 % slow (0.3 to 0.9 s), 10 % refusing, 5 % silent, shuffled the same
// way every run.
std::vector<SocksNodes::Behaviour> mix(int count) {
  std::vector<SocksNodes::Behaviour> out;
  const int slow = count / 4, refusing = count / 10, silent = std::max(1, count / 20);
  for (int i = 0; i < slow; ++i) {
    out.push_back({SocksNodes::Kind::late, std::chrono::milliseconds(300 + 600 * i / std::max(1, slow - 1))});
  }
  for (int i = 0; i < refusing; ++i) out.push_back({SocksNodes::Kind::refusing, 0ms});
  for (int i = 0; i < silent; ++i) out.push_back({SocksNodes::Kind::silent, 0ms});
  while (static_cast<int>(out.size()) < count) out.push_back({SocksNodes::Kind::answering, 0ms});
  std::mt19937 rng(13);
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// What a node costs at best, in milliseconds.
int64_t ideal(const SocksNodes::Behaviour& s) {
  if (s.kind == SocksNodes::Kind::silent) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(velmo::kNodeDeadline).count();
  }
  return s.kind == SocksNodes::Kind::late ? s.delay.count() : 0;
}

// The child in the peer namespace: serves the nodes and the probe target, writes the ports to
// `out`, and exits when `in` ends.
[[noreturn]] void serveNodes(const velmo::testing::PeerNamespace& peer, const std::vector<SocksNodes::Behaviour>& behaviours,
                             int in, int out) {
  int fd = ::open(peer.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(1);
  {
    velmo::testing::Http204 target(kFar);
    SocksNodes nodes(kFar, behaviours);
    if (target.port() <= 0 || !nodes.ok()) ::_exit(1);
    std::string ports = std::to_string(target.port());
    for (size_t i = 0; i < behaviours.size(); ++i) ports += " " + std::to_string(nodes.port(i));
    ports += "\n";
    if (::write(out, ports.data(), ports.size()) != static_cast<ssize_t>(ports.size())) ::_exit(1);
    char c;
    while (::read(in, &c, 1) > 0) {
    }
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  if (count < 4 || count > 1000) {
    std::fprintf(stderr, "usage: velmo-bench-latency [NODES 4..1000]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "velmo-bench-latency: needs root for network namespaces\n");
    return 1;
  }
  velmo::testing::CabledNetwork net(false, {kFar});
  if (!net.ok()) {
    std::fprintf(stderr, "velmo-bench-latency: cannot build the namespaces\n");
    return 1;
  }
  const auto behaviours = mix(count);
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();  // before any thread of ours
  if (child < 0) return 1;
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    serveNodes(net.peer, behaviours, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  std::string line;
  char c;
  while (::read(up[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(up[0]);
  std::vector<int> ports;
  for (size_t pos = 0; pos < line.size();) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    ports.push_back(std::atoi(line.substr(pos, end - pos).c_str()));
    pos = end + 1;
  }
  auto stopNodes = [&] {
    ::close(down[1]);
    int st;
    ::waitpid(child, &st, 0);
  };
  if (ports.size() != behaviours.size() + 1) {
    std::fprintf(stderr, "velmo-bench-latency: the nodes did not start\n");
    stopNodes();
    return 1;
  }
  const std::string url = "http://" + std::string(kFar) + ":" + std::to_string(ports[0]) + "/generate_204";
  ::setenv("VELMO_PROBE_URL", url.c_str(), 1);

  std::vector<velmo::FreeNode> nodes;
  int64_t sum = 0, longest = 0;
  const int64_t pause = std::chrono::duration_cast<std::chrono::milliseconds>(velmo::kWorkerPause).count();
  for (size_t i = 0; i < behaviours.size(); ++i) {
    velmo::FreeNode n;
    n.ID = "n" + std::to_string(i);
    n.Region = "US";
    n.Out = R"({"type":"socks","server":")" + std::string(kFar) + R"(","server_port":)" + std::to_string(ports[i + 1]) + "}";
    nodes.push_back(std::move(n));
    sum += ideal(behaviours[i]) + pause;
    longest = std::max(longest, ideal(behaviours[i]) + pause);
  }
  const double bound = static_cast<double>(std::max(sum / velmo::kScanWorkers, longest)) / 1000.0;

  velmo::TempDir dir;
  auto m = velmo::newLatencyMonitor(dir.path("free-latency.json"));
  m->binDir = dir.path("bin");
  m->probeImage = velmo::embedded::node::data();
  auto here = velmo::currentDirectNetwork();
  if (!here) {
    std::fprintf(stderr, "velmo-bench-latency: %s\n", here.error().c_str());
    stopNodes();
    return 1;
  }
  m->begin(velmo::Clock::TimePoint{}, true);
  const double selfBefore = cpuSeconds(RUSAGE_SELF), childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  m->scan(velmo::Context::background(), *here, nodes);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double selfCpu = cpuSeconds(RUSAGE_SELF) - selfBefore;
  const double proberCpu = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;  // the prober, reaped by the scan
  stopNodes();

  // Every node measured, and measured right: a slow one no faster than its delay, a dead one -1.
  int wrong = 0, measured = 0;
  int64_t figures = 0, longestFigure = 0;  // the same bound over the figures as measured
  {
    std::lock_guard l(m->mu);
    for (size_t i = 0; i < behaviours.size(); ++i) {
      auto key = velmo::freeProbeKey(nodes[i]);
      auto it = key ? m->cache.Samples.find(*key) : m->cache.Samples.end();
      if (it == m->cache.Samples.end()) continue;
      ++measured;
      const int64_t ms = it->second.Milliseconds;
      const int64_t cost = (ms > 0 ? ms : ideal(behaviours[i])) + pause;
      figures += cost;
      longestFigure = std::max(longestFigure, cost);
      const bool dead = behaviours[i].kind == SocksNodes::Kind::refusing || behaviours[i].kind == SocksNodes::Kind::silent;
      if (dead ? ms != -1 : (ms <= 0 || ms < behaviours[i].delay.count())) ++wrong;
    }
  }
  int kinds[4] = {};
  for (const auto& s : behaviours) ++kinds[static_cast<int>(s.kind)];
  std::printf("free-node scan over one veth cable: %d nodes (%d fast, %d slow 0.3-0.9 s, %d refusing, %d silent), "
              "%d workers, %lld ms pause, %lld ms cap\n",
              count, kinds[0], kinds[1], kinds[3], kinds[2], velmo::kScanWorkers, static_cast<long long>(pause),
              static_cast<long long>(ideal({SocksNodes::Kind::silent, 0ms})));
  std::printf("  scan %.2f s   bound %.2f s   ratio %.3f (goal <= 1.1)\n", wall, bound, wall / bound);
  const double measuredBound = static_cast<double>(std::max(figures / velmo::kScanWorkers, longestFigure)) / 1000.0;
  std::printf("  the same bound over the figures the prober reported: %.2f s (scan %.3f of it: the monitor's own share)\n",
              measuredBound, wall / measuredBound);
  std::printf("  CPU: program %.2f s   prober %.2f s\n", selfCpu, proberCpu);
  std::printf("  measured %d of %d, %d with a wrong figure\n", measured, count, wrong);
  return measured == count && wrong == 0 ? 0 : 1;
}
