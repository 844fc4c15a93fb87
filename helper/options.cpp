#include "options.h"

#include <charconv>

namespace velmo::node {

namespace {
bool parseSeconds(const std::string& text, int& out) {
  int v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 1 || v > 86400) return false;
  out = v;
  return true;
}
}  // namespace

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return makeError("unexpected argument " + arg);
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "urltest") {
      if (hasValue && value != "true" && value != "false") return makeError("bad value for -urltest");
      o.urlTest = !hasValue || value == "true";
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argc) return makeError("missing value for -" + name);
      value = argv[++i];
    }
    if (name == "config") o.configPath = value;
    else if (name == "dataRootDirectory") o.dataRootDirectory = value;
    else if (name == "serverList") o.serverList = value;
    else if (name == "handshakeTimeout") {
      if (!parseSeconds(value, o.handshakeTimeoutSeconds)) return makeError("bad value for -handshakeTimeout");
    } else if (name == "idleTimeout") {
      if (!parseSeconds(value, o.idleTimeoutSeconds)) return makeError("bad value for -idleTimeout");
    } else {
      return makeError("unknown flag -" + name);
    }
  }
  if (!o.urlTest && o.configPath.empty()) return makeError("missing -config");
  return o;
}

}  // namespace velmo::node
