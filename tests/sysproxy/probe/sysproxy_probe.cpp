// Runs one system-proxy operation in a process of its own, so that tests can give it an
// environment GLib has not seen yet (another GSettings backend, no schemas at all).
//   sysproxy_probe enable HTTP SOCKS | restore | recover | names | read CONN
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sysproxy/sysproxy.h"

using namespace velmo;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  std::shared_ptr<ProxyStore> store = currentProxyStore();
  if (cmd == "enable" && argc == 4) {
    Status s = enableSystemProxy(std::atoi(argv[2]), std::atoi(argv[3]));
    std::printf("%s\n", s.ok() ? "ok" : ("error: " + s.error()).c_str());
  } else if (cmd == "restore") {
    (void)restoreSystemProxy();
    std::printf("ok\n");
  } else if (cmd == "recover") {
    recoverSystemProxy();
    std::printf("ok\n");
  } else if (cmd == "names") {
    for (const std::string& n : store->connectionNames()) std::printf("%s\n", n.c_str());
  } else if (cmd == "read" && argc == 3) {
    Result<connProxy> p = store->queryConnProxy(argv[2]);
    if (p) std::printf("%u|%s|%s|%s\n", p->Flags, p->Server.c_str(), p->Bypass.c_str(), p->AutoConf.c_str());
    else std::printf("error: %s\n", p.error().c_str());
  } else {
    return 2;
  }
  return 0;
}
