#include "common/files.h"

#include "common/hex.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

std::string errnoText(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return makeError(errnoText("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = errnoText("read", path);
      ::close(fd);
      return makeError(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

Status writeFd(int fd, const std::string& path, std::string_view data, mode_t mode, bool sync) {
  ::fchmod(fd, mode);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = errnoText("write", path);
      ::close(fd);
      return makeError(err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    std::string err = errnoText("sync", path);
    ::close(fd);
    return makeError(err);
  }
  if (::close(fd) != 0) return makeError(errnoText("close", path));
  return {};
}

void syncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A fresh name per write, created exclusively and never through a link: a link planted at a
  // predictable name cannot redirect the write, and two writers never share a temporary file.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = path + std::string(kTempInfix) + randomHex(8);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) return makeError(errnoText("open", tmp));
  }
  if (Status s = writeFd(fd, tmp, data, mode, true); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = errnoText("rename", tmp);
    ::unlink(tmp.c_str());
    return makeError(err);
  }
  syncFolderOf(path);
  return {};
}

Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return makeError(errnoText("open", path));
  return writeFd(fd, path, data, mode, false);
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return makeError("mkdir: empty path");
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return makeError(errnoText("mkdir", cur));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return makeError(errnoText("stat", path));
  if (!S_ISDIR(st.st_mode)) return makeError("mkdir " + path + ": not a directory");
  return {};
}

bool fileHolds(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool same = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == data.size();
  char buf[65536];
  size_t at = 0;
  while (same && at < data.size()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || at + static_cast<size_t>(n) > data.size()) {
      same = false;
      break;
    }
    same = std::memcmp(buf, data.data() + at, static_cast<size_t>(n)) == 0;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return same;
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace velmo
