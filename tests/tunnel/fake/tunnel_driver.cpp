// A program that runs one Tunnel with the fake helper and then waits to be killed.
// Usage: tunnel_driver <data folder> <fake helper executable>
#include <unistd.h>

#include "common/files.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  velmo::Paths paths = velmo::pathsIn(argv[1]);
  auto payload = velmo::readFile(argv[2]);
  if (!payload) return 3;
  auto store = velmo::Store::loadStore(paths.settings);
  auto tunnel = velmo::Tunnel::newTunnel(paths, store);
  velmo::TunnelInputs in;
  in.psiphonPayload = *payload;
  in.nodePayload = *payload;
  in.baseConfig = "{}";
  in.serverList = "00";
  in.routeServerList = "00\n";
  tunnel->setInputs(std::move(in));
  tunnel->setProxySetter({[](int, int) { return velmo::Status(); },
                          [] { return velmo::Status(); }, [] { return false; }});
  tunnel->Connect();
  for (;;) ::pause();
}
