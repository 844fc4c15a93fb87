// Watching a file for completed writes, as another program reading it would see them.
#pragma once

#include <string>

namespace velmo::test {

// Counts the writes that complete a file: a replacement renamed over it, or a change written in
// place and closed; each is a state another process can read. Watching starts at construction.
class FileWrites {
 public:
  explicit FileWrites(const std::string& path);
  ~FileWrites();
  FileWrites(const FileWrites&) = delete;
  FileWrites& operator=(const FileWrites&) = delete;
  // Writes completed since the last call (the kernel has queued them by the time the writer's
  // call returned); -1 when the folder cannot be watched.
  int take();

 private:
  int fd_ = -1;
  std::string name_;
  bool modified_ = false;
};

}  // namespace velmo::test
