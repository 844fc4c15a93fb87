// velmo-node: the reference tunnel helper. "-config FILE" runs the local proxies; "-urltest"
// runs the latency prober.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ares_resolver.h"
#include "common/files.h"
#include "helper_config.h"
#include "notices.h"
#include "options.h"
#include "prober.h"
#include "tunnel_service.h"

using namespace velmo::node;

int main(int argc, char** argv) {
  // The helper must not outlive the program that started it.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent || parent == 1) return 1;
  signal(SIGPIPE, SIG_IGN);
  // Every tunnel is a few descriptors; the usual soft limit of 1,024 would cap us at a few
  // hundred, while the hard limit is what the system really allows.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  // Each connection frees its buffers (up to a few hundred KiB) as the next one takes as much
  // again; handing that back to the system each time costs a brk(2) or two per connection.
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);

  auto options = parseOptions(argc, argv);
  if (!options) {
    emitError(options.error());
    return 2;
  }
  if (!initAres()) {
    emitError("cannot initialise the resolver library");
    return 1;
  }
  if (options->urlTest) return runProber();

  auto text = velmo::readFile(options->configPath);
  if (!text) {
    emitError("cannot read configuration: " + text.error());
    return 1;
  }
  auto config = parseHelperConfig(*text);
  if (!config) {
    emitError(config.error());
    return 1;
  }
  return runTunnel(*options, std::move(*config));
}
