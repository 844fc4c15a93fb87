// Sleeping on a 32-bit atomic word until another thread changes it, with a deadline: one system
// call per sleep, where a condition variable's timed wait makes a second one to retake its mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmo {

// Sleeps while `word` holds `expected`, at most until `until`. Returns false once `until` has
// passed; true on a wake, a change or a spurious return, after which the caller looks again.
bool waitWhileEquals(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                     std::chrono::steady_clock::time_point until);

// Wakes every thread sleeping on `word` (call after changing it).
void wakeAllOn(std::atomic<std::uint32_t>& word);

}  // namespace velmo
