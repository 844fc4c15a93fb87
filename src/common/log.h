// Diagnostics: plain lines on standard error, each prefixed "YYYY/MM/DD HH:MM:SS ".
// Secrets (tokens, passwords, PINs) never go into a log line.
#pragma once

#include <string>

namespace velmo {

void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const std::string& text);

// The prefix for the current local time, e.g. "2026/12/16 08:10:06 ".
std::string logTimestamp();

}  // namespace velmo
