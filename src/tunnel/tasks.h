// Background tasks of the tunnel: short-lived detached threads. Each task keeps what it needs
// alive itself (a shared or weak pointer to the tunnel, the process it watches).
#pragma once

#include <functional>
#include <thread>

namespace velmo {

inline void runTask(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace velmo
