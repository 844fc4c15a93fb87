#include "common/rfc3339.h"

#include <cctype>

namespace velmo {

namespace {

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char a, char b = 0) {
  if (pos >= s.size()) return false;
  if (s[pos] != a && (b == 0 || s[pos] != b)) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<TimeStamp> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  size_t p = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') ||
      !digits(s, p, 2, d) || !expect(s, p, 'T', 't') || !digits(s, p, 2, h) ||
      !expect(s, p, ':') || !digits(s, p, 2, mi) || !expect(s, p, ':') || !digits(s, p, 2, sec)) {
    return std::nullopt;
  }
  microseconds frac{0};
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    long long us = 0;
    int scale = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      if (scale < 6) {
        us = us * 10 + (s[p] - '0');
        ++scale;
      }
      ++p;
    }
    if (p == start) return std::nullopt;
    for (; scale < 6; ++scale) us *= 10;
    frac = microseconds(us);
  }
  int offsetMinutes = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;

  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(sec);
  auto utc = local - minutes(offsetMinutes);
  return TimeStamp(utc) + frac;
}

}  // namespace velmo
