// One running prober (the node client started with -urltest) serving a whole scan: requests go
// to its standard input as JSON lines, answers come back on its standard output in any order
// and are matched by identifier.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/process.h"
#include "common/result.h"
#include "latency/direct_network.h"
#include "store/settings.h"

namespace velmo {

inline constexpr int64_t kProbeTimeoutMs = 3000;

// The prober file for an image: "velmo-urlprobe-" + the first 6 bytes of its SHA-256 in hex.
std::string probeFileName(std::string_view image);
// The request line (without its newline) the prober is sent.
std::string probeRequestLine(const std::string& id, const directNetwork& network, const FreeNode& node,
                             int64_t timeoutMs, const std::string& url);

class urlProbeSession {
 public:
  ~urlProbeSession();
  urlProbeSession(const urlProbeSession&) = delete;
  urlProbeSession& operator=(const urlProbeSession&) = delete;

  // Milliseconds as the prober answered them (0 or less is its failure), or an error with -1.
  Result<int64_t> measure(const ContextPtr& ctx, const directNetwork& network, const FreeNode& node);
  Result<int64_t> measureTarget(const ContextPtr& ctx, const directNetwork& network, const FreeNode& node,
                                const std::string& url);
  // Ends the prober (input closed, killed after 500 ms); safe to call more than once.
  void Close();

 private:
  friend Result<std::shared_ptr<urlProbeSession>> startURLProbeSession(const ContextPtr&, const std::string&,
                                                                      std::string_view);
  urlProbeSession() = default;
  void readAnswers(int fd);
  void waitExit();

  std::shared_ptr<Process> cmd_;
  ContextPtr ctx_;
  std::mutex write_;
  int input_ = -1;
  std::mutex mu_;
  std::condition_variable answered_;
  std::map<std::string, std::shared_ptr<std::optional<int64_t>>> pending_;
  std::atomic<uint64_t> sequence_{0};
  bool dead_ = false;     // under mu_
  bool exited_ = false;   // under mu_
  std::thread reader_;
  std::thread waiter_;
  std::once_flag once_;
};

// Writes the image into `directory` (reused while its content matches) and starts it.
Result<std::shared_ptr<urlProbeSession>> startURLProbeSession(const ContextPtr& ctx, const std::string& directory,
                                                             std::string_view image);

}  // namespace velmo
