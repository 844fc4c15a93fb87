// Forced answers set through the control interface: for a path (and optionally a method), answer
// with a given status, raw body, JSON body or an oversized body, after an optional delay.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace devbackend {

struct Override {
  std::string path;    // request path without the query
  std::string method;  // empty: any method
  int status = 200;
  std::optional<std::string> body;  // raw bytes; nullopt: the normal handler's body
  std::string contentType = "application/json; charset=utf-8";
  int64_t oversizeBytes = 0;  // > 0: a JSON-looking body of this many bytes
  int64_t delayMs = 0;
  int64_t times = -1;         // answers left; -1 unlimited
  bool statusOnly = false;    // keep the normal body, change only the status

  static std::optional<Override> fromJson(const velmo::OrderedJson& j, std::string& error);
};

class Overrides {
 public:
  void add(Override o);
  void clear();
  // Takes the matching override (counting down its uses), if any.
  std::optional<Override> take(const std::string& method, const std::string& path);

 private:
  std::mutex mu_;
  std::vector<Override> list_;
};

// The body of an oversized answer: `{"pad":"xxxx…` of exactly n bytes, never valid JSON when cut.
std::string oversizedBody(int64_t n);

}  // namespace devbackend
