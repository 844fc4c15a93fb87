// The apps catalogue: the built-in copy (two-space indented JSON, twelve apps).
#pragma once

#include <string_view>

namespace velmo {

std::string_view builtInAppsCatalogue();

}  // namespace velmo
