// Typed field readers shared by the record and settings-file decoders: each assigns `out` only
// when the key holds a value of the right type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/settings.h"

namespace velmo {

void readString(const OrderedJson& j, std::string_view key, std::string& out);
void readBool(const OrderedJson& j, std::string_view key, bool& out);
void readInt(const OrderedJson& j, std::string_view key, int& out);
void readInt64(const OrderedJson& j, std::string_view key, int64_t& out);
// Any JSON value but null, kept as compact text.
void readRaw(const OrderedJson& j, std::string_view key, RawJson& out);
// Elements that are not strings are dropped.
void readStringList(const OrderedJson& j, std::string_view key, std::vector<std::string>& out);

// The value a RawJson holds (null when it is empty or not valid JSON).
OrderedJson rawJsonValue(const RawJson& raw);
// Compact text of `value`; empty for null.
RawJson rawJsonText(const OrderedJson& value);

}  // namespace velmo
