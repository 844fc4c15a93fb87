#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace velmo {

namespace {
std::mutex g_logMu;
}

std::string logTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void logLine(const std::string& text) {
  std::string line = logTimestamp() + text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_logMu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logf(const char* format, ...) {
  char buf[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  logLine(buf);
}

}  // namespace velmo
