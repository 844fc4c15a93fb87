// Operator values compiled in (see cmake/Settings.cmake). In a dev build the VELMO_* environment
// variables may override some of them; a release build ignores the environment entirely.
#pragma once

#include <string>

#include "build_settings.h"

namespace velmo::config {

std::string apiBase();    // VELMO_API_BASE
std::string routeHost();  // VELMO_ROUTE_HOST
std::string checkURL();   // VELMO_CHECK_URL
std::string probeURL();   // VELMO_PROBE_URL
// The private browser's home page and search prefix (VELMO_BROWSER_HOME, VELMO_BROWSER_SEARCH).
std::string browserHome();
std::string browserSearch();
// A CA file trusted in addition to the system's (VELMO_EXTRA_CA); empty in a release build.
std::string extraCAFile();

}  // namespace velmo::config
