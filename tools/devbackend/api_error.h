// An answer the backend refuses with: HTTP status, a code for programs ("error") and a text for
// the user ("message").
#pragma once

#include <string>

#include "common/json.h"

namespace devbackend {

struct ApiError {
  int status = 400;
  std::string code;
  std::string message;

  velmo::OrderedJson body() const { return {{"error", code}, {"message", message}}; }
};

inline ApiError badRequest(const std::string& message) { return {400, "invalid_request", message}; }
inline ApiError serverError() { return {500, "server_error", "服务器繁忙，请稍后重试"}; }
inline ApiError unauthorized() { return {401, "unauthorized", "登录已过期，请重新登录"}; }

}  // namespace devbackend
