#include "overrides.h"

#include <cctype>

namespace devbackend {

std::optional<Override> Override::fromJson(const velmo::OrderedJson& j, std::string& error) {
  if (!j.is_object()) {
    error = "body must be an object";
    return std::nullopt;
  }
  Override o;
  auto path = velmo::jsonString(j, "path");
  if (!path || path->empty() || (*path)[0] != '/') {
    error = "path must be an absolute path";
    return std::nullopt;
  }
  o.path = *path;
  o.method = velmo::jsonString(j, "method").value_or("");
  for (char& c : o.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto s = velmo::jsonInt(j, "status")) o.status = static_cast<int>(*s);
  if (auto b = velmo::jsonString(j, "body")) o.body = *b;
  if (j.contains("json")) o.body = velmo::dumpJson(j["json"], -1, false);
  if (auto ct = velmo::jsonString(j, "content_type")) o.contentType = *ct;
  o.oversizeBytes = velmo::jsonInt(j, "oversize_bytes").value_or(0);
  o.delayMs = velmo::jsonInt(j, "delay_ms").value_or(0);
  o.times = velmo::jsonInt(j, "times").value_or(-1);
  o.statusOnly = !o.body && o.oversizeBytes <= 0;
  if (o.status < 100 || o.status > 599) {
    error = "status out of range";
    return std::nullopt;
  }
  return o;
}

void Overrides::add(Override o) {
  std::lock_guard<std::mutex> g(mu_);
  list_.insert(list_.begin(), std::move(o));
}

void Overrides::clear() {
  std::lock_guard<std::mutex> g(mu_);
  list_.clear();
}

std::optional<Override> Overrides::take(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->path != path || (!it->method.empty() && it->method != method)) continue;
    Override o = *it;
    if (it->times > 0 && --it->times == 0) list_.erase(it);
    return o;
  }
  return std::nullopt;
}

std::string oversizedBody(int64_t n) {
  std::string out = "{\"pad\":\"";
  if (static_cast<int64_t>(out.size()) >= n) return out.substr(0, static_cast<size_t>(n));
  out.append(static_cast<size_t>(n) - out.size(), 'x');
  if (n >= 10) {
    out[static_cast<size_t>(n) - 2] = '"';
    out[static_cast<size_t>(n) - 1] = '}';
  }
  return out;
}

}  // namespace devbackend
