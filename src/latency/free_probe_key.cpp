#include <charconv>
#include <cmath>
#include <openssl/sha.h>

#include "common/build_config.h"
#include "common/hex.h"
#include "common/json.h"
#include "latency/latency_monitor.h"

namespace velmo {

namespace {

std::string number(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

void canonical(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {  // Json keeps keys sorted
      if (!first) out += ',';
      first = false;
      out += dumpJson(Json(it.key()));
      out += ':';
      canonical(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      canonical(v[i], out);
    }
    out += ']';
  } else if (v.is_number()) {
    out += number(v.get<double>());
  } else {
    out += dumpJson(v);  // strings escape <, > and &
  }
}

}  // namespace

std::optional<std::string> canonicalOut(std::string_view out) {
  auto j = parseJson(out);
  if (!j || !j->is_object()) return std::nullopt;
  std::string text;
  canonical(*j, text);
  return text;
}

Result<std::string> freeProbeKey(const FreeNode& node) {
  auto out = canonicalOut(node.Out);
  if (!out) return makeError("invalid node");
  const std::string text = std::string(kLatencyMethod) + "|" + config::probeURL() + "|" + *out;
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return hexLower(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

}  // namespace velmo
