// Notice lines on standard error: one JSON object {"noticeType", "data"} per line.
#pragma once

#include <string>

#include "common/json.h"

namespace velmo::node {

void emitNotice(const std::string& type, const Json& data = Json::object());
void emitError(const std::string& message);

}  // namespace velmo::node
