// What the auto probe races for each mode, and for how long.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "modes/race.h"
#include "store/settings.h"

namespace velmo {

// 4 s for "route", 5 s for "psiphon", 4 s for the others.
std::chrono::milliseconds raceLimit(std::string_view mode);

// The two built-in route servers and the route host, on port "443" unless the host names its
// own port ("127.0.0.1:PORT"); all labelled with the first route region, or "auto".
std::vector<RaceTarget> routeTargets(const std::string& routeHost,
                                     const std::vector<std::string>& routeRegions);

// Up to 8 lines of a Psiphon server list (hex-encoded entries, one a line), each giving its
// meek port and its obfuscated-SSH (else SSH) port, labelled with the entry's region; so up to
// 9 targets.
std::vector<RaceTarget> psiphonTargetsFrom(std::string_view serverList);

// Up to 4 free nodes whose "out" names a server and a port, labelled with the node id.
std::vector<RaceTarget> freeNodeTargets(const std::vector<FreeNode>& nodes);

// Up to 4 servers whose URI has the scheme `mode` ("hysteria2" or "anytls"), port 443 when the
// URI has none, labelled with the URI.
std::vector<RaceTarget> nodeTargets(const std::vector<Hy2Server>& servers, std::string_view mode);

}  // namespace velmo
