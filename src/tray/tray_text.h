// Texts as the tray hands them on: fitted to the fixed-size UTF-16 fields of the platform's
// notification-area records, and always valid UTF-8 (D-Bus refuses anything else).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo {

// `text` as UTF-16 in a field of `capacity` units including the terminating zero: at most
// capacity - 1 units, never ending in half a surrogate pair. A text holding a NUL gives an empty
// field; invalid UTF-8 becomes U+FFFD (one per maximal invalid subsequence).
std::u16string copyUTF16(std::string_view text, std::size_t capacity);

// UTF-16 back to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8FromUTF16(std::u16string_view units);

// What a field of `capacity` UTF-16 units shows of `text`, as UTF-8.
std::string fitUTF16(std::string_view text, std::size_t capacity);

// `text` with &, <, >, " and ' escaped, for notification servers that read markup.
std::string escapeMarkup(std::string_view text);

// Field sizes of the notification-area records.
inline constexpr std::size_t kTipUnits = 128;
inline constexpr std::size_t kNoticeTitleUnits = 64;
inline constexpr std::size_t kNoticeTextUnits = 256;

}  // namespace velmo
