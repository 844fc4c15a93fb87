// Racing plain TCP connections: which of a few servers answers first on this network.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct RaceTarget {
  std::string host;   // a name or an IP address (IPv6 without brackets)
  std::string port;   // decimal text
  std::string label;  // what the race returns when this target wins
};

// Each connection attempt of a race has this much time.
inline constexpr std::chrono::milliseconds kRaceAttemptLimit{2500};

// Opens one TCP connection to host:port through the ordinary network stack (no proxy, no bound
// adapter) within `limit` and closes it at once. Ports outside 1..65535 are never tried.
bool tcpOK(const std::string& host, int port, std::chrono::milliseconds limit);

// Tries every target at once; the first to connect wins and its label is returned. Without a
// winner the answer is empty text, and only once `limit` has passed. Attempts still running when
// the race returns finish on their own and are ignored.
std::string race(const std::vector<RaceTarget>& targets, std::chrono::milliseconds limit);

// A port text as a number: decimal digits only, 1..65535; 0 for anything else.
int racePort(std::string_view text);

struct HostPort {
  std::string host;
  int port = 0;  // 0 when the text names none (or not a decimal one)
};

// Host and port of a server URI: scheme, user information, path, query and fragment dropped;
// IPv6 hosts lose their brackets.
HostPort uriHostPort(std::string_view uri);

}  // namespace velmo
