#include "backend.h"

namespace devbackend {

std::string builtInMedia(const std::string& name, std::string& contentType) {
  if (name == "welcome.svg") {
    contentType = "image/svg+xml";
    return R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="320" viewBox="0 0 640 320">
  <defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#5B6CFF"/><stop offset="1" stop-color="#14B8A6"/></linearGradient></defs>
  <rect width="640" height="320" rx="24" fill="url(#g)"/>
  <circle cx="520" cy="80" r="120" fill="#ffffff" opacity="0.12"/>
  <circle cx="120" cy="300" r="90" fill="#ffffff" opacity="0.10"/>
  <text x="48" y="150" font-family="sans-serif" font-size="52" font-weight="700" fill="#ffffff">Velmo</text>
  <text x="48" y="206" font-family="sans-serif" font-size="26" fill="#ffffff" opacity="0.9">Welcome</text>
</svg>
)svg";
  }
  return {};
}

}  // namespace devbackend
