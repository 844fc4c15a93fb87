// Which addresses the private browser may load, and how the address field's text becomes one.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace velmo {

// True for an https address (scheme in any letter case) with a host, no user information and,
// when a port is given, a port from 1 to 65535. Anything a URL parser could read in two ways
// (white space, control characters) is refused.
bool browserSafeURL(std::string_view text);

// The address field's text as an address: empty gives `home`; "http://" becomes "https://"; a
// word or a phrase becomes a search (`searchPrefix` + the text escaped as a query value); a
// dotted host gets "https://". Fails with "仅支持 HTTPS 网页" for anything else.
Result<std::string> browserAddress(std::string_view input, const std::string& home,
                                   const std::string& searchPrefix);

// The text escaped as a URL query value, a space becoming "+".
std::string browserQueryEscape(std::string_view text);

}  // namespace velmo
