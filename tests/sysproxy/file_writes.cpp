#include "file_writes.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace velmo::test {

FileWrites::FileWrites(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  name_ = path.substr(slash == std::string::npos ? 0 : slash + 1);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileWrites::~FileWrites() {
  if (fd_ >= 0) ::close(fd_);
}

int FileWrites::take() {
  if (fd_ < 0) return -1;
  int count = 0;
  for (;;) {
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return count;
    for (char* at = buf; at < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      if (ev->len > 0 && name_ == ev->name) {
        // GLib opens the file for writing only to test it before replacing it; a close counts
        // only after a change.
        if (ev->mask & IN_MODIFY) modified_ = true;
        if ((ev->mask & IN_MOVED_TO) || ((ev->mask & IN_CLOSE_WRITE) && modified_)) {
          ++count;
          modified_ = false;
        }
      }
      at += sizeof(inotify_event) + ev->len;
    }
  }
}

}  // namespace velmo::test
