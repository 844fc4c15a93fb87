// Files carried inside the executable (the front end, the helper payloads).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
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

// Bytes either borrowed from the executable's image, which lives as long as the program, or
// owned: a payload of many megabytes is then never copied onto the heap, and its pages in the
// image are resident only while something reads them. Copies share what they own.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string owned)  // NOLINT: a plain string is taken over as it is
      : owned_(std::make_shared<const std::string>(std::move(owned))), view_(*owned_) {}
  static Bytes borrowed(std::string_view image) {
    Bytes b;
    b.view_ = image;
    return b;
  }
  std::string_view view() const { return view_; }
  bool empty() const { return view_.empty(); }
  std::size_t size() const { return view_.size(); }
  void clear() { *this = Bytes(); }

 private:
  std::shared_ptr<const std::string> owned_;
  std::string_view view_;
};

// Lets the pages of `bytes` leave the resident set once they have been read through (a digest,
// a comparison, a copy to disk): a payload in the executable's image comes back from the file
// when read again. The content is kept whatever memory it lies in.
void releasePages(std::string_view bytes);

namespace frontend {
std::span<const File> files();
}

}  // namespace velmo::embedded
