// Background tasks of the tunnel: short-lived detached threads. Each task keeps what it needs
// alive itself (a shared or weak pointer to the tunnel, the process it watches).
#pragma once

#include <functional>

namespace velmo {

// Runs `task` on a thread of its own. At process exit, tasks still running (a route-service
// request, say) get up to 2 s to finish before the TLS library is torn down under them.
void runTask(std::function<void()> task);

}  // namespace velmo
