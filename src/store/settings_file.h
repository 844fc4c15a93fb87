// The file form of Settings ("settings.json"): keys in a fixed order, some always written, the
// rest left out when empty; the token and the upstream password protected (protect.h).
#pragma once

#include <optional>
#include <string>

#include "store/settings.h"

namespace velmo {

// The whole file text, two-space indent, <, > and & escaped; nullopt when it cannot be encoded.
std::optional<std::string> encodeSettingsFile(const Settings& s);

// Settings from a decoded file: keys of the wrong type keep their defaults, unknown keys are
// ignored; protected values are opened, and values that do not open are taken as plain text.
Settings decodeSettingsFile(const OrderedJson& file);

}  // namespace velmo
