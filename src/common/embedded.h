// Files carried inside the executable (the front end, the helper payloads).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velmo::embedded {

struct File {
  std::string_view path;  // relative to the embedded tree's root, '/'-separated
  std::string_view data;
};

// Finds a file of an embedded tree by its relative path.
inline const File* find(std::span<const File> tree, std::string_view path) {
  for (const File& f : tree) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

namespace frontend {
std::span<const File> files();
}

}  // namespace velmo::embedded
