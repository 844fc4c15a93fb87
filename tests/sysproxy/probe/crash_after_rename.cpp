// Preloaded into a child by the tests: the process is killed (SIGKILL) right after its first
// rename onto a file whose name is in VELMO_CRASH_AFTER_RENAME_TO, which is how GLib and our own
// atomic writes put a new file in place. A crash at the earliest moment another program could
// see what it wrote, and at the same point on every run.
#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  const int r = real(from, to);
  const char* name = std::getenv("VELMO_CRASH_AFTER_RENAME_TO");
  if (r == 0 && name) {
    const char* slash = std::strrchr(to, '/');
    if (std::strcmp(slash ? slash + 1 : to, name) == 0) ::raise(SIGKILL);
  }
  return r;
}
