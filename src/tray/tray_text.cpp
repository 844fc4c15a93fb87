/*
 * Cuts text to a number of UTF-16 units and gives it back as valid UTF-8, and escapes markup.
 * fitUTF16 makes the round trip: copyUTF16 decodes the bytes, replaces bad ones and stops at the
 * limit, then utf8FromUTF16 encodes the result again. The functions share no state.
 */
#include "tray/tray_text.h"

#include <cstdint>

namespace velmo {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing past it; an invalid sequence yields U+FFFD and
// advances past its longest valid prefix (at least one byte).
char32_t decodeOne(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int extra = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // A stray continuation byte, C0, C1 or F5 and above cannot begin a sequence, so it is replaced
    // alone.
    ++i;
    return kReplacement;
  }
  std::size_t k = i + 1;
  for (int n = 0; n < extra; ++n, ++k) {
    if (k >= s.size()) {
      i = k;
      return kReplacement;
    }
    const unsigned char c = byte(k);
    const unsigned char min = n == 0 ? lo : 0x80;
    const unsigned char max = n == 0 ? hi : 0xBF;
    if (c < min || c > max) {
      // The offending byte is not consumed, as it may start a character of its own. E0 80 80 fails
      // at its second byte and yields three replacements, one for each byte.
      i = k;
      return kReplacement;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i = k;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::u16string copyUTF16(std::string_view text, std::size_t capacity) {
  std::u16string out;
  if (capacity == 0 || text.find('\0') != std::string_view::npos) return out;
  // One unit is set aside for the terminating zero, though none is written. With capacity 4, "ab"
  // followed by an emoji gives just "ab", since the pair would need a fourth unit.
  const std::size_t room = capacity - 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = decodeOne(text, i);
    if (cp < 0x10000) {
      if (out.size() + 1 > room) break;
      out += static_cast<char16_t>(cp);
    } else {
      // A pair that does not fit whole is left out whole.
      if (out.size() + 2 > room) break;
      // U+1F600 leaves v = 0xF600, which splits into D83D and DE00.
      const char32_t v = cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::string utf8FromUTF16(std::u16string_view units) {
  std::string out;
  // Three bytes per unit is the upper bound: a surrogate pair takes four bytes for its two units,
  // so the string does not grow past this.
  out.reserve(units.size() * 3);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // The low half was used with the high one; without this step it would be read again as a
      // lone surrogate.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

std::string fitUTF16(std::string_view text, std::size_t capacity) {
  return utf8FromUTF16(copyUTF16(text, capacity));
}

std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough, because the bytes of a multi-byte UTF-8 character are all 0x80
  // or above and cannot match these ASCII cases. Text that is already escaped is escaped again:
  // "&lt;" becomes "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace velmo
