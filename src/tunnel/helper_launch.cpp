#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/embedded.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/process.h"
#include "modes/mode.h"
#include "store/store.h"
#include "tunnel/tasks.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
#else
constexpr const char* kExeSuffix = "";
#endif

// Listens on 127.0.0.1:port (0: any) and closes at once; gives the port bound, or -1.
// SO_REUSEADDR as the helpers set it: connections of a stopped helper lingering in TIME_WAIT
// must not move the local proxy off the port that users typed into their applications, while a
// live listener still makes the port busy.
int listenOnce(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int bound = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      bound = ntohs(addr.sin_port);
    }
  }
  ::close(fd);
  return bound;
}

}  // namespace

bool portFree(int port) {
  if (port <= 0 || port > 65535) return false;
  return listenOnce(port) == port;
}

int pickPort(int preferred, int current, int avoid) {
  for (int candidate : {current, preferred}) {
    if (candidate > 0 && candidate != avoid && portFree(candidate)) return candidate;
  }
  for (int i = 0; i < 5; ++i) {
    int port = listenOnce(0);
    if (port <= 0) break;
    if (port != avoid) return port;
  }
  return 0;
}

Status writeIfChanged(const std::string& path, std::string_view data) {
  if (fileHolds(path, data)) return {};
  return writeFileInPlace(path, data, 0600);
}

Result<std::string> Tunnel::ensureExe(bool node) {
  const int which = node ? 1 : 0;
  std::shared_ptr<const TunnelInputs> inputs;
  std::string cached;
  std::string name;
  {
    std::lock_guard lock(hookMu_);
    inputs = inputs_;
    cached = exePath_[which];
    if (namedInputs_[which] == inputs) name = exeName_[which];
  }
  const std::string_view payload = (node ? inputs->nodePayload : inputs->psiphonPayload).view();
  if (payload.empty()) return makeError("缺少隧道组件");
  const std::string prefix = node ? "velmo-hy2-" : "velmo-tunnel-";
  // Whether this call read the payload through (its name's digest, a comparison, a write).
  bool readPayload = name.empty();
  if (name.empty()) {
    name = prefix + digestHex(payload, 6) + kExeSuffix;
    std::lock_guard lock(hookMu_);
    namedInputs_[which] = inputs;
    exeName_[which] = name;
  }
  const std::string path = joinPath(paths_.bin, name);

  struct stat st{};
  bool reuse = path == cached && ::stat(path.c_str(), &st) == 0 &&
               static_cast<size_t>(st.st_size) == payload.size();
  if (!reuse) {
    readPayload = true;
    if (!fileHolds(path, payload)) {
      if (Status s = writeFileAtomic(path, payload, 0700); !s) return makeError(s.error());
    }
    // Copies from older versions of the program.
    if (DIR* dir = ::opendir(paths_.bin.c_str())) {
      std::string suffix = kExeSuffix;
      while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n == name || n.size() < prefix.size() + suffix.size()) continue;
        if (n.compare(0, prefix.size(), prefix) != 0) continue;
        if (n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        ::unlink(joinPath(paths_.bin, n).c_str());
      }
      ::closedir(dir);
    }
  }
  // Not needed again till the next start of a helper; a connect that reused the file read none
  // of it and has nothing to release.
  if (readPayload) embedded::releasePages(payload);
  {
    std::lock_guard lock(hookMu_);
    exePath_[which] = path;
  }
  return path;
}

Status Tunnel::start(uint64_t attempt) {
  {
    std::unique_lock lock(mu_);
    // Two launches preparing at once would write one configuration file over the other and
    // both could become the tunnel's helper; the wait is on a flag, not on a held lock.
    launchDone_.wait(lock, [this] { return !launching_; });
    if (attempt != attempt_ || state_ == "off") return {};  // cancelled before it began
    launching_ = true;
  }
  struct LaunchEnd {
    Tunnel* t;
    ~LaunchEnd() {
      {
        std::lock_guard lock(t->mu_);
        t->launching_ = false;
      }
      t->launchDone_.notify_all();
    }
  } launchEnd{this};

  Settings settings = store_->Get();
  std::string mode = settings.resolveMode();
  bool node = modeUsesHelper(mode);

  auto exe = ensureExe(node);
  if (!exe) return makeError(exe.error());

  std::string listPath = joinPath(paths_.tunnel, "embedded_server_entries");
  if (!node) {
    std::shared_ptr<const TunnelInputs> inputs;
    {
      std::lock_guard lock(hookMu_);
      inputs = inputs_;
    }
    std::string list = normalizeTunnelMode(mode) == "route"
                           ? preferRouteEntry(inputs->routeServerList, store_->routeHost())
                           : inputs->serverList;
    if (Status s = writeIfChanged(listPath, list); !s) return s;
  }

  int http = 0;
  int socks = 0;
  {
    std::lock_guard lock(mu_);
    http = pickPort(18080, httpPort_, 0);
    socks = pickPort(18081, socksPort_, http);
  }
  if (http == 0 || socks == 0) return makeError("找不到可用的本地端口");

  std::string configPath = joinPath(paths_.root, "tunnel-config.json");
  auto dropConfig = [this] {
    std::lock_guard lock(mu_);
    if (!cmd_) removeConfigLocked();
  };
  Status written = node ? writeHy2Config(configPath, http, socks)
                        : writeConfig(configPath, http, socks);
  if (!written) {
    dropConfig();
    return written;
  }

  SpawnOptions opts;
  opts.argv = {*exe, "-config", configPath};
  if (!node) {
    opts.argv.insert(opts.argv.end(), {"-dataRootDirectory", paths_.tunnel, "-serverList", listPath});
  }
  opts.workDir = paths_.root;
  opts.pipeStderr = true;
  auto started = startProcess(opts);
  if (!started) {
    dropConfig();
    return makeError(started.error());
  }
  std::shared_ptr<Process> process = *started;
  logLine("tunnel: helper started");

  std::function<void(int)> afterLaunch;
  {
    std::lock_guard lock(hookMu_);
    afterLaunch = afterLaunch_;
  }
  if (afterLaunch) afterLaunch(process->pid());

  {
    std::unique_lock lock(mu_);
    if (state_ == "off" || attempt != attempt_ || cmd_) {
      // Cancelled or replaced while we were preparing: this process never becomes the tunnel's.
      if (!cmd_) removeConfigLocked();
      lock.unlock();
      process->kill();
      // Gone before the next launch picks its ports, so those find 18080/18081 free again.
      if (!process->waitFor(std::chrono::seconds(2))) runTask([process] { process->wait(); });
      return {};
    }
    cmd_ = process;
    stopping_ = false;
    lastError_.clear();
    upstreamErr_ = false;
    httpPort_ = http;
    socksPort_ = socks;
  }
  int stderrFd = process->takeStderr();
  auto self = shared_from_this();
  auto read = std::make_shared<std::promise<void>>();
  std::shared_future<void> noticesRead = read->get_future().share();
  runTask([self, process, stderrFd, read] {
    self->readNotices(process, stderrFd);
    read->set_value();
  });
  runTask([self, process, noticesRead] { self->wait(process, noticesRead); });
  return {};
}

}  // namespace velmo
