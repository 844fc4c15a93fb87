/*
 * Derives a stable key for a node from its outbound settings, so that key order or number spelling
 * in the JSON makes no difference. freeProbeKey has canonicalOut rewrite the settings through
 * canonical and number, puts the method and probe URL in front and hashes the text with SHA-256. A
 * change of method or URL therefore changes the keys, and so does any change to the canonical
 * text, which would orphan stored samples.
 */
#include <charconv>
#include <cmath>
#include <openssl/sha.h>

#include "common/build_config.h"
#include "common/hex.h"
#include "common/json.h"
#include "latency/latency_monitor.h"

namespace velmo {

namespace {

// The shortest digits that read back as `d`, written out in plain decimal between 1e-6 and
// 1e21 and in exponent form outside (as JavaScript and Go print numbers).
std::string number(double d) {
  if (!std::isfinite(d)) return "null";
  // This also folds negative zero into plain "0".
  if (d == 0) return "0";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that round-trip; scientific
  // form separates them neatly from the exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // "-1.2345e+19"
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  const bool negative = mant[0] == '-';
  if (negative) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  const double a = std::fabs(d);
  std::string out = negative ? "-" : "";
  if (a < 1e-6 || a >= 1e21) {
    // 1.5e-7 arrives as "1.5e-07" and leaves as "1.5e-7", since stoi dropped the padding zero.
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
    return out;
  }
  // 1234.5 has digits 12345 and point 4, giving "1234.5". 1500 has digits 15 and point 4, so two
  // zeros are appended. 0.00012 has digits 12 and point -3, giving "0." then "000" then "12".
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) return out + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  if (static_cast<size_t>(point) >= digits.size()) return out + digits + std::string(point - digits.size(), '0');
  return out + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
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
    // Going through double makes 1 and 1.0 come out alike.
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
  // The digest may contain zero bytes, so its length is passed explicitly.
  return hexLower(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

}  // namespace velmo
