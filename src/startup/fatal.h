// The start-up's last word: log the message, show it when there is a display, exit with 1.
#pragma once

#include <string>

namespace velmo {

[[noreturn]] void fatal(const std::string& message);

}  // namespace velmo
