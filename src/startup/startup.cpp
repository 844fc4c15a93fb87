#include "startup/startup.h"

#include <charconv>

namespace velmo {

namespace {

constexpr std::string_view kServePrefix = "--serve=";

std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const std::string& a : args) {
    if (a == "--cleanup") {
      cl.cleanup = true;
    } else if (a == "--uninstall") {
      cl.uninstall = true;
    } else if (a == "--autostart") {
      cl.autostart = true;
    } else if (a == "--help") {
      cl.help = true;
    } else if (a == "--version") {
      cl.version = true;
    } else if (a == "--serve") {
      cl.serve = 0;
    } else if (std::string_view(a).starts_with(kServePrefix)) {
      std::string_view value = std::string_view(a).substr(kServePrefix.size());
      if (std::optional<int> port = parsePort(value)) {
        cl.serve = *port;
        cl.serveError.clear();
      } else {
        cl.serveError = "invalid port in " + a;
      }
    }
  }
  return cl;
}

}  // namespace velmo
