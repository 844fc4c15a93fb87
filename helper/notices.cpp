#include "notices.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velmo::node {

namespace {
std::mutex g_noticeMu;
}

void emitNotice(const std::string& type, const Json& data) {
  Json line = Json::object();
  line["noticeType"] = type;
  line["data"] = data;
  std::string text = dumpJson(line, -1, false) + "\n";
  std::lock_guard lock(g_noticeMu);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void emitError(const std::string& message) { emitNotice("Error", Json{{"message", message}}); }

}  // namespace velmo::node
