// Plays a desktop service at the end of the session for session_end.sh, against the real
// program: "login1" (logind's manager on DBUS_SYSTEM_BUS_ADDRESS) or "sm" (the GNOME session
// manager on the session bus). Once the program has registered (inhibitor taken, client
// registered) and the file GO exists, it announces the end and, at the moment the program
// answers (inhibitor closed, EndSessionResponse), prints the desktop's HTTP proxy host as
// "host-at-answer=<value>". Exit 0 on success, 1 on a timeout.
#include <cstdio>
#include <filesystem>
#include <string>

#include "dbus_peers.h"
#include "session_peers.h"

using namespace velmo::test;

namespace {

std::string proxyHost() {
  std::string out;
  FILE* p = ::popen("gsettings get org.gnome.system.proxy.http host", "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool goGiven(const std::string& go) { return std::filesystem::exists(go); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: session_peer login1|sm GO\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string go = argv[2];
  std::string host;
  if (mode == "login1") {
    FakeLogind logind;
    if (!logind.owned) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    if (!pumpUntil([&] { return !logind.held.empty() && goGiven(go); }, 120s)) return 1;
    logind.prepareForShutdown(true);
    if (!pumpUntil([&] { return logind.released(0); }, 60s)) return 1;
    host = proxyHost();
  } else if (mode == "sm") {
    FakeSessionManager sm;
    if (!sm.owned) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    if (!pumpUntil([&] { return !sm.registeredAs.empty() && goGiven(go); }, 120s)) return 1;
    sm.restoredAtResponse = [&] {
      host = proxyHost();
      return true;
    };
    sm.signal("EndSession");
    if (!pumpUntil([&] { return !sm.responses.empty(); }, 60s)) return 1;
    if (!sm.responses[0].ok) return 1;
  } else {
    return 2;
  }
  std::printf("host-at-answer=%s\n", host.c_str());
  return 0;
}
